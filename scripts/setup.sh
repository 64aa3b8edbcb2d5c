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
# Another process may hold the dpkg lock for a while (an unattended upgrade, a second
# run): wait for it rather than fail at once.
APT_GET=(apt-get -o DPkg::Lock::Timeout=600 -qq)
if [ ${#missing[@]} -gt 0 ]; then
    echo "== installing ${missing[*]}"
    "${APT_GET[@]}" update
    DEBIAN_FRONTEND=noninteractive "${APT_GET[@]}" install -y "${missing[@]}" >/dev/null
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
