"""Every code block of the README and of the documentation site's pages (docs/) runs as
written and prints what its comments say.

The Python blocks of a page run in order in one namespace, as a reader pasting them into
one session would; each page starts with a namespace of its own. A `print(...)` line with
a comment promises that comment as its output. Shell blocks hold commands: the example
commands run against the installed package, and the set-up commands, which this suite
cannot repeat from inside itself, must name scripts and extras that exist.
"""

import ast
import contextlib
import inspect
import io
import os
import pathlib
import re
import shlex
import subprocess
import sys
import tomllib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
PAGES = [README, *sorted((ROOT / "docs").rglob("*.md"))]
FENCE = re.compile(r"^```(\w*)\n(.*?)^```", re.S | re.M)
# In a shell block, "# → text" promises that the command's output contains text.
PROMISE = re.compile(r"#\s*→\s*(.*)$")


def page_id(page):
    return str(page.relative_to(ROOT))


def blocks(language, page=README):
    return [body for lang, body in FENCE.findall(page.read_text()) if lang == language]


def commands():
    """(argv, promised output or None) for each command line of the shell blocks of every
    page; a command that two pages show is run once."""
    result = []
    for page in PAGES:
        for body in blocks("sh", page):
            for line in body.splitlines():
                argv = shlex.split(line, comments=True)
                promise = PROMISE.search(line)
                command = (argv, promise[1].strip() if promise else None)
                if argv and command not in result:
                    result.append(command)
    return result


def test_the_readme_and_the_site_have_code_to_run():
    assert blocks("python") and blocks("sh"), "README"
    assert len(PAGES) > 1, "no page in docs/"


@pytest.mark.parametrize("page", PAGES, ids=page_id)
def test_every_fence_names_a_language_this_test_checks(page):
    # "text" blocks show output, "console" blocks commands for a reader to run by hand
    # (profilers, clusters), which this suite cannot run.
    languages = {lang for lang, _ in FENCE.findall(page.read_text())}
    assert languages <= {"python", "sh", "text", "console"}, languages


@pytest.mark.parametrize("page", PAGES, ids=page_id)
def test_python_blocks_print_what_they_promise(page):
    namespace: dict = {}
    for number, source in enumerate(blocks("python", page), 1):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            exec(compile(source, f"{page}:python block {number}", "exec"), namespace)
        promised = [
            line.split("#", 1)[1].strip()
            for line in source.splitlines()
            if line.lstrip().startswith("print(") and "#" in line
        ]
        assert out.getvalue().splitlines() == promised, f"{page_id(page)}: python block {number}"


def test_the_perft_block_counts_the_published_numbers():
    namespace: dict = {}
    exec("\n".join(blocks("python")[:2]), namespace)
    perft, generate, Board = namespace["perft"], namespace["generate"], namespace["Board"]
    kiwipete = "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq -"
    assert [perft(generate, Board(), depth) for depth in (1, 2, 3)] == [20, 400, 8902]
    assert perft(generate, Board(kiwipete), 2) == 2039


def _check_pip_install(args):
    """`pip install <requirement>...`: the package itself or the clone, with extras that
    pyproject.toml defines."""
    assert args[0] == "install", args
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    extras = set(project.get("optional-dependencies", {}))
    for requirement in args[1:]:
        match = re.fullmatch(r"(vorlin_chess|\.)(?:\[([\w,]+)\])?", requirement)
        assert match, requirement
        assert set(filter(None, (match[2] or "").split(","))) <= extras, requirement


def _check_script(argv):
    """`[VAR=value ...] bash scripts/<name>.sh`: a script of the repository."""
    while re.fullmatch(r"[A-Z_]+=\S*", argv[0]):
        argv = argv[1:]
    assert argv[0] == "bash" and len(argv) >= 2, argv
    assert (ROOT / argv[1]).is_file(), argv[1]


@pytest.mark.parametrize(
    "argv, promise",
    commands(),
    ids=lambda value: " ".join(value)[:60] if isinstance(value, list) else None,
)
def test_shell_commands_run_as_written(argv, promise, tmp_path):
    if argv[0] == "pip":
        _check_pip_install(argv[1:])
        return
    if argv[0] == "bash" or "=" in argv[0]:
        _check_script(argv)
        return
    assert argv[0] == ".venv/bin/python", f"teach this test to check {argv}"
    if any("numpy" in arg for arg in argv):
        pytest.importorskip("numpy")
    # The commands run from the clone's root; a scratch folder with the same examples/
    # and build/ keeps files they write out of the tree.
    (tmp_path / "examples").symlink_to(ROOT / "examples")
    (tmp_path / "build").mkdir()
    result = subprocess.run(
        [sys.executable, *argv[1:]],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
        env={**os.environ, "PYTHONPATH": ""},
    )
    assert result.returncode == 0, result.stdout + result.stderr
    if promise is not None:
        assert promise in result.stdout


def test_the_game_stub_carries_the_native_docstrings():
    # The site's reference reads game.pyi; help(Game) reads the native class. Both must
    # say the same, for every public member.
    from vorlin_chess import game

    stub = ast.parse(pathlib.Path(game.__file__).with_suffix(".pyi").read_text())
    (cls,) = [node for node in stub.body if isinstance(node, ast.ClassDef)]
    assert ast.get_docstring(cls) == inspect.getdoc(game.Game)
    members = [n for n in cls.body if isinstance(n, ast.FunctionDef) and n.name[0] != "_"]
    assert members
    for node in members:
        native = inspect.getdoc(getattr(game.Game, node.name))
        assert ast.get_docstring(node) == native, node.name


def slug(heading):
    """The anchor the forge and the site's table of contents give a heading."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def test_the_readme_links_lead_to_files_and_headings_that_exist():
    # The site's build checks its own pages' links; the README's lead into it.
    for target in re.findall(r"\]\(([^)\s]+)\)", README.read_text()):
        if re.match(r"\w+://", target):
            continue
        path, _, anchor = target.partition("#")
        page = ROOT / path if path else README
        assert page.is_file(), target
        if anchor:
            headings = re.findall(r"^#+ (.*)$", page.read_text(), re.M)
            assert anchor in {slug(h) for h in headings}, target
