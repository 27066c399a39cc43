"""What the documentation and the package's metadata promise."""
import importlib.metadata
import os
import re
import subprocess
import sys

import _corvid
import corvid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def read(*parts):
    with open(os.path.join(ROOT, *parts), encoding="utf-8") as f:
        return f.read()


def test_readme_fits_a_screen_and_its_example_prints_what_it_says(tmp_path):
    """The README's example runs, and each `print(...)  # output` line prints
    that output."""
    text = read("README.md")
    assert len(text.splitlines()) <= 60
    assert "pip install corvid-kv" in text
    (block,) = re.findall(r"```python\n(.*?)```", text, re.S)
    expected = [line.split("# ", 1)[1].strip() for line in block.splitlines()
                if "print(" in line and "# " in line]
    assert expected, block
    out = subprocess.run([sys.executable, "-c", block], cwd=tmp_path, capture_output=True,
                         text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == expected


def test_lowlevel_page_documents_every_method_as_it_is(tmp_path):
    """The low-level module has no docstrings; its page names each method
    with the signature the module reports."""
    page = read("docs", "api", "lowlevel.rst")
    documented = dict(re.findall(r"\.\. py:method:: (\w+)(\(.*\))", page))
    methods = [n for n in vars(_corvid.Corvid) if not n.startswith("__")]
    assert sorted(documented) == sorted(methods)
    for name in methods:
        signature = getattr(_corvid.Corvid, name).__text_signature__
        assert documented[name] == signature.replace("$self, ", "").replace("$self", ""), name
    (constructor,) = re.findall(r"\.\. py:class:: Corvid(\(.*\))", page)
    assert constructor == "(storage_path, cache_size=10000)"
    assert _corvid.Corvid.__text_signature__ == "(storage_path, cache_size=...)"
    assert _corvid.Corvid(str(tmp_path / "db")).cache_stats()[1] == 10000


def test_distribution_metadata():
    """`pip show corvid-kv` names the license and the authors, and the
    wheel carries the license texts, CRoaring's among them."""
    dist = importlib.metadata.distribution("corvid-kv")
    meta = dist.metadata
    assert meta["Name"] == "corvid-kv"
    assert meta["Version"] == corvid.__version__
    assert meta["License-Expression"] == "MIT"
    assert "Corvid developers" in meta["Author"]
    assert meta["Requires-Python"] == ">=3.10"
    assert meta.get_all("Project-URL")
    assert "Typing :: Typed" in meta.get_all("Classifier")
    licenses = {p.name: p for p in dist.files if "licenses" in p.parts}
    assert {"LICENSE", "CRoaring.txt"} <= set(licenses), sorted(licenses)
    assert "The Corvid developers" in licenses["LICENSE"].read_text()
    assert "Daniel Lemire" in licenses["CRoaring.txt"].read_text()
