"""Sphinx configuration for Corvid's documentation."""

project = "Corvid"
author = "The Corvid developers"
copyright = "2026, The Corvid developers"

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.intersphinx",
]

exclude_patterns = ["_build", "requirements.txt"]
html_theme = "furo"
html_title = "Corvid"
intersphinx_mapping = {"python": ("https://docs.python.org/3", None)}
