#!/usr/bin/env bash
# Builds the release files into dist/: the sdist, then the wheel from that sdist in an
# isolated build (so a file missing from the sdist fails the build), checks what each
# holds, installs the wheel with its test extras into a new virtual environment and runs
# the Python test suite against it.
#
#   bash scripts/wheel.sh                     # Python 3.12
#   PYTHON_VERSION=3.13 bash scripts/wheel.sh
EXTRA_PIP_PACKAGES="build ${EXTRA_PIP_PACKAGES:-}"
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

VERSION=$("$PY" -c 'import tomllib; print(tomllib.load(open("pyproject.toml", "rb"))["project"]["version"])')
TAG=$("$PY" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')
SDIST=dist/vorlin_chess-$VERSION.tar.gz
rm -f "$SDIST" dist/vorlin_chess-"$VERSION"-"$TAG"-*.whl

echo "== building the sdist and the wheel"
mkdir -p build
"$PY" -m build --outdir dist . >build/wheel-build.log 2>&1 || { cat build/wheel-build.log; exit 1; }
WHEEL=$(ls dist/vorlin_chess-"$VERSION"-"$TAG"-"$TAG"-*.whl)
echo "   $SDIST"
echo "   $WHEEL"

echo "== checking their contents"
"$PY" - "$SDIST" "$WHEEL" <<'EOF'
import fnmatch, sys, tarfile, zipfile

sdist, wheel = sys.argv[1:]
with tarfile.open(sdist) as tar:
    top = tar.getnames()[0].split("/")[0]
    names = {name.partition("/")[2] for name in tar.getnames()}
needed = ["pyproject.toml", "CMakeLists.txt", "README.md", "PKG-INFO",
          "python/vorlin_chess/__init__.pyi", "python/vorlin_chess/py.typed",
          "src/lib/module.cpp", "src/board/board.cpp", "src/move_generator/move_generator.cpp",
          "src/chess_move/chess_move.cpp", "src/zobrist/zobrist.cpp", "tests/python/conftest.py",
          "examples/demo.py"]
unwanted = [".venv*/*", "build/*", "dist/*", "*.so", "*__pycache__*", ".git/*",
            "*.pytest_cache*", "*.mypy_cache*"]
problems = [f"sdist lacks {name}" for name in needed if name not in names]
problems += [f"sdist holds {name}" for name in sorted(names)
             if any(fnmatch.fnmatch(name, pattern) for pattern in unwanted)]
with zipfile.ZipFile(wheel) as whl:
    files = whl.namelist()
for pattern in ["vorlin_chess/__init__.cpython-*.so", "vorlin_chess/__init__.pyi",
                "vorlin_chess/py.typed"]:
    if not fnmatch.filter(files, pattern):
        problems.append(f"wheel lacks {pattern}")
stray = [f for f in files if not f.startswith(("vorlin_chess/", "vorlin_chess-"))]
problems += [f"wheel holds {name}" for name in stray]
for problem in problems:
    print("   " + problem)
if problems:
    sys.exit(1)
print(f"   sdist: {len(names)} files under {top}/; wheel: {', '.join(sorted(files))}")
EOF

echo "== installing the wheel into a new virtual environment"
TEST_VENV=$ROOT/build/wheel-venv$PYTHON_VERSION
rm -rf "$TEST_VENV"
PYENV_VERSION=$PYTHON_VERSION "python$PYTHON_VERSION" -m venv "$TEST_VENV"
"$TEST_VENV/bin/python" -m pip install -q --disable-pip-version-check "$WHEEL[test,numpy]"

echo "== Python tests against the installed wheel"
run_pytest "$TEST_VENV/bin/python" -- "$ROOT/tests/python"
