"""Sphinx configuration for Corvid's documentation (`make docs`).

The API reference is read from the installed package (autodoc), so the
package must be built first: `make docs` does both.
"""

import corvid

project = "Corvid"
author = "The Corvid developers"
copyright = "2026, The Corvid developers"
release = corvid.__version__
version = release

extensions = [
    "sphinx.ext.autodoc",
]

# docs/ also holds the doctest set-up, the figures and the benchmark text.
exclude_patterns = ["_build", "**/README*"]
root_doc = "index"
nitpicky = True

autodoc_member_order = "bysource"
autodoc_typehints = "signature"
autodoc_preserve_defaults = True

# The standard library's names have no target here (no network for an
# inventory of them): they stay plain text.
nitpick_ignore_regex = [
    (r"py:.*", r"(builtins\.)?(str|bytes|bytearray|memoryview|int|float|bool|object|None"
               r"|list|tuple|dict|type|BaseException|OSError|Exception)"),
    (r"py:.*", r"(collections\.abc|typing|os|types|enum)\..*"),
    (r"py:mod", r"(shelve|struct|json|pickle|dbm|dbm\..*|multiprocessing)"),
    (r"py:func", r"(open|len|iter|repr|print|pickle\..*|shelve\..*|dbm\..*)"),
    # Type variables of the signatures.
    (r"py:class", r"corvid\.(store|dbm)\._T"),
    (r"py:.*", r"(Iterator|Iterable|Mapping|MutableMapping|KeysView|ValuesView|ItemsView"
               r"|Any|TypeVar|TracebackType|NoReturn|Literal)"),
]

html_theme = "furo"
html_title = f"Corvid {release}"
html_static_path: list[str] = []
