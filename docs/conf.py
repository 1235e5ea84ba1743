# The documentation site: Sphinx with MyST (Markdown pages, which also read as
# they are on a repository's web view) and the Furo theme. Build it with
#   python -m sphinx -W --keep-going docs docs/_build
# The pages do not import the module, so the site builds without a compiler.

project = "Corvanta"
author = "Corvanta developers"
copyright = "Corvanta developers, MIT licence"

extensions = ["myst_parser"]
# <img> tags, so that the figures show in the site and on the repository's web view alike.
myst_enable_extensions = ["html_image"]
source_suffix = {".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build"]

# GitHub's anchors for the headings, so that [text](page.md#a-heading) links
# resolve in the site as on the repository's web view.
myst_heading_anchors = 3

html_theme = "furo"
html_title = "Corvanta"
html_static_path = []
