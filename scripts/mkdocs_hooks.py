"""MkDocs hooks of the documentation site (mkdocs.yml names this file).

The module docstrings cross-reference in reStructuredText roles (``:class:`Game```),
which `help()` shows as written; on the API reference pages the role's name is dropped,
leaving the code span, and a leading ``~`` (show the last name only) is applied.
"""

import re
from typing import Any

ROLE = re.compile(r":(?:py:)?(?:mod|class|func|meth|attr|data|exc|obj|const):(?=<code>)")
TILDE = re.compile(r"<code>~((?:\w+\.)*)(\w+(?:\(\))?)</code>")


def on_page_content(html: str, page: Any, **_: Any) -> str:
    if not page.file.src_uri.startswith("reference/"):
        return html
    html = ROLE.sub("", html)
    return TILDE.sub(r"<code>\2</code>", html)
