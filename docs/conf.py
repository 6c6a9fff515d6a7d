"""Sphinx configuration of norvane's documentation site (make docs)."""

import inspect
import os
import pathlib
import sys

import matplotlib

import norvane

matplotlib.use("Agg")

HERE = pathlib.Path(__file__).resolve().parent
# The tutorials read the bundled data by paths relative to the repository.
os.chdir(HERE.parent)

project = "norvane"
copyright = "norvane's authors, MIT License"
version = release = norvane.__version__

sys.path.insert(0, str(HERE / "_ext"))

extensions = [
    "cli_reference",
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "numpydoc",
    "sphinx_gallery.gen_gallery",
    "myst_parser",
    "matplotlib.sphinxext.plot_directive",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
exclude_patterns = ["_build", "tutorials/README.rst"]
templates_path = ["_templates"]

# Every link inside the site must resolve (make docs runs with -n -W).
nitpicky = True
nitpick_ignore_regex = [
    # numpydoc's type words and array shapes are prose, not targets
    (r"py:.*", r"(optional|default.*|array.*|shape.*|\(.*|int|float|bool|str|bytes|callable)"),
]

autosummary_generate = True
autosummary_ignore_module_all = False
autodoc_typehints = "none"
autodoc_default_options = {"members": True}
numpydoc_show_class_members = False
numpydoc_validation_checks: set = set()

myst_heading_anchors = 3
suppress_warnings = ["myst.header"]

sphinx_gallery_conf = {
    "examples_dirs": "tutorials",
    "gallery_dirs": "generated/tutorials",
    "filename_pattern": r"/plot_",
    "within_subsection_order": "FileNameSortKey",
    "download_all_examples": False,
    "remove_config_comments": True,
    "matplotlib_animations": False,
    "show_memory": False,
    "reset_modules": ("matplotlib",),
    "abort_on_example_error": True,
    # a cell's last value is shown only as a table (a DataFrame), not as the
    # repr of whatever a call to matplotlib returned
    "capture_repr": ("_repr_html_",),
}

plot_include_source = True
plot_working_directory = str(HERE.parent)
plot_html_show_source_link = False
plot_html_show_formats = False
plot_formats = [("png", 100)]

html_theme = "pydata_sphinx_theme"
html_title = f"norvane {release}"
html_theme_options = {
    "navigation_with_keys": False,
    "show_prev_next": True,
    "secondary_sidebar_items": ["page-toc"],
    "footer_start": ["copyright"],
    "footer_end": [],
}
html_static_path: list = []
html_show_sourcelink = False


def _native_signature(app, what, name, obj, options, signature, return_annotation):
    """The signature of a method of the extension module as inspect reads it:
    its text signature may span lines, which autodoc would take for two."""
    if what in ("method", "class") and getattr(obj, "__text_signature__", None):
        try:
            parameters = list(inspect.signature(obj).parameters.values())
        except ValueError:
            return None
        if parameters and parameters[0].name == "self":
            parameters = parameters[1:]
        return str(inspect.Signature(parameters)), return_annotation
    return None


def setup(app):
    app.connect("autodoc-process-signature", _native_signature, priority=100)  # before numpydoc
