# Sourced by the other scripts: installs what the build needs on a fresh machine, makes
# the virtual environment .venv inside the clone and installs vorlin_chess into it.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

# Debian packages: a C++ compiler and GoogleTest for the core's tests.
missing=()
for pkg in g++ libgtest-dev ${EXTRA_APT_PACKAGES:-}; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "== installing ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

PYTHON_VERSION=${PYTHON_VERSION:-3.12}
VENV=${VENV:-$ROOT/.venv}
if [ ! -x "$VENV/bin/python" ]; then
    echo "== creating $VENV with Python $PYTHON_VERSION"
    PYENV_VERSION=$PYTHON_VERSION "python$PYTHON_VERSION" -m venv "$VENV"
    "$VENV/bin/python" -m pip install -q --upgrade pip
fi
PY="$VENV/bin/python"
"$PY" -m pip install -q --disable-pip-version-check scikit-build-core ninja cmake ${EXTRA_PIP_PACKAGES:-}

# The package with the extras that the tests use (pytest, python-chess, mypy, NumPy,
# tqdm, and Ray where TEST_EXTRAS asks for it), as listed in pyproject.toml.
TEST_EXTRAS=${TEST_EXTRAS:-test,numpy,selfplay,ray}
echo "== building and installing vorlin_chess"
"$PY" -m pip install -q --disable-pip-version-check --no-build-isolation \
    -Cbuild-dir="build/py$PYTHON_VERSION" -Ccmake.define.VORLIN_WERROR=ON ".[$TEST_EXTRAS]"
export PATH="$VENV/bin:$PATH"
