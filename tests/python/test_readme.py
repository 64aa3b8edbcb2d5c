"""The README's Python examples run as written and print what their comments say."""

import contextlib
import io
import pathlib
import re

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def test_usage_examples_print_what_they_promise():
    blocks = re.findall(r"```python\n(.*?)```", README.read_text(), re.S)
    assert blocks
    source = "\n".join(blocks)
    namespace: dict = {}
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(source, str(README), "exec"), namespace)
    printed = out.getvalue().splitlines()
    # Every print whose line carries a "# result" comment must show that result.
    promised = [line.split("#", 1)[1].strip() for line in source.splitlines()
                if line.lstrip().startswith("print(") and "#" in line]
    assert printed == promised
    assert namespace["perft"](namespace["generate"], namespace["Board"](), 3) == 8902
