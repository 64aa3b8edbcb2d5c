# Sourced by the other scripts: installs what the build needs on a fresh machine, makes
# the virtual environment .venv inside the clone and installs vorlin_chess into it.
#
#   EXTRA_APT_PACKAGES="..."  Debian packages a script needs besides the compiler and GoogleTest
#   EXTRA_PIP_PACKAGES="..."  packages for the virtual environment
#   SETUP_PYTHON=0            Debian packages only: no virtual environment, no module
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

# Runs a command with its output hidden, unless it fails: then the output is shown.
quietly() {
    local out
    if ! out=$("$@" 2>&1); then
        echo "$out" >&2
        return 1
    fi
}

# Runs pytest on tests/python from inside that folder, so that the installed module is
# imported rather than anything in the source tree. Words before a "--" are the command
# that runs Python (an env or valgrind prefix and the interpreter; $PY without one);
# the words after it, or all of them without a "--", are pytest's arguments.
run_pytest() {
    local runner=() args=("$@")
    local i
    for i in "${!args[@]}"; do
        if [ "${args[i]}" = -- ]; then
            runner=("${args[@]:0:i}")
            args=("${args[@]:i+1}")
            break
        fi
    done
    [ ${#runner[@]} -gt 0 ] || runner=("$PY")
    (cd "$ROOT/tests/python" && "${runner[@]}" -m pytest -q -p no:cacheprovider "${args[@]}")
}

# Debian packages: a C++ compiler and GoogleTest for the core's tests, and iproute2 (ip
# netns) for the test that runs a Ray cluster of several nodes in network namespaces.
missing=()
for pkg in g++ libgtest-dev iproute2 ${EXTRA_APT_PACKAGES:-}; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
# Another process may hold the dpkg lock for a while (an unattended upgrade, a second
# run): wait for it rather than fail at once.
APT_GET=(apt-get -o DPkg::Lock::Timeout=600 -qq)
apt_install() {
    env DEBIAN_FRONTEND=noninteractive "${APT_GET[@]}" install -y "${missing[@]}"
}
if [ ${#missing[@]} -gt 0 ]; then
    echo "== installing ${missing[*]}"
    # The package lists are fetched once per machine: a later script installs from the
    # lists an earlier one fetched, and fetches them again only when that fails (none
    # yet, or stale ones that name files the mirror no longer has).
    if ! apt_install >/dev/null 2>&1; then
        "${APT_GET[@]}" update
        quietly apt_install
    fi
fi

if [ "${SETUP_PYTHON:-1}" = 0 ]; then
    return 0
fi

PYTHON_VERSION=${PYTHON_VERSION:-3.12}
VENV=${VENV:-$ROOT/.venv}
if [ ! -x "$VENV/bin/python" ]; then
    echo "== creating $VENV with Python $PYTHON_VERSION"
    PYENV_VERSION=$PYTHON_VERSION "python$PYTHON_VERSION" -m venv "$VENV"
    "$VENV/bin/python" -m pip install -q --upgrade pip
fi
PY="$VENV/bin/python"

# The package with the extras that the tests use (pytest, python-chess, mypy, NumPy,
# tqdm, zstandard, PettingZoo and its chess_v6, and Ray where TEST_EXTRAS asks for it), as
# listed in pyproject.toml.
TEST_EXTRAS=${TEST_EXTRAS:-test,numpy,selfplay,pgn,ray,rl,peers}

# What the installed package was built from: the files that go into the wheel, this
# script (its install command) and the extras. A script that finds the same in the
# environment skips the reinstall, which costs a pip resolve and a CMake run each time;
# any edit, new file or deleted file of those makes it build and install again.
install_key() {
    {
        echo "$PYTHON_VERSION $TEST_EXTRAS"
        git ls-files -z -co --exclude-standard -- CMakeLists.txt pyproject.toml README.md \
            LICENSE src python scripts/setup.sh | xargs -0 sha1sum
    } | sha1sum
}
STAMP="$VENV/.vorlin_chess-installed"
key=$(git rev-parse --is-inside-work-tree >/dev/null 2>&1 && install_key || echo none)
if [ "$key" != none ] && [ "$(cat "$STAMP" 2>/dev/null)" = "$key" ] \
    && "$PY" -c "import importlib.util as u, sys; sys.exit(u.find_spec('vorlin_chess') is None)"; then
    echo "== vorlin_chess in $VENV is built from these sources already"
    [ -z "${EXTRA_PIP_PACKAGES:-}" ] ||
        "$PY" -m pip install -q --disable-pip-version-check ${EXTRA_PIP_PACKAGES}
else
    rm -f "$STAMP"
    "$PY" -m pip install -q --disable-pip-version-check scikit-build-core ninja cmake ${EXTRA_PIP_PACKAGES:-}
    echo "== building and installing vorlin_chess"
    "$PY" -m pip install -q --disable-pip-version-check --no-build-isolation \
        -Cbuild-dir="build/py$PYTHON_VERSION" -Ccmake.define.VORLIN_WERROR=ON ".[$TEST_EXTRAS]"
    [ "$key" = none ] || echo "$key" >"$STAMP"
fi
export PATH="$VENV/bin:$PATH"
