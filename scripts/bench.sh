#!/usr/bin/env bash
# Sets everything up and runs the benchmarks: the Python API against python-chess, the
# memory of a Board, and the native core's perft against Stockfish. Prints one table of
# ratios measured side by side in this run; nothing here fails on a slow result.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

# Debian installs Stockfish into /usr/games, which is not on PATH.
STOCKFISH=${STOCKFISH:-/usr/games/stockfish}
if [ ! -x "$STOCKFISH" ]; then
    echo "== installing stockfish"
    apt-get -o DPkg::Lock::Timeout=600 -qq update
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -qq install -y stockfish \
        >/dev/null
fi

echo "== building the native bench"
# Quiet unless a step fails; then its whole output is shown.
quietly() {
    local out
    if ! out=$("$@" 2>&1); then
        echo "$out" >&2
        return 1
    fi
}
quietly cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORLIN_BUILD_BENCH=ON \
    -DVORLIN_BUILD_MODULE=OFF -DVORLIN_WERROR=ON
quietly cmake --build build/bench --target native_perft

echo "== running the benchmarks"
stockfish_args=()
[ -x "$STOCKFISH" ] && stockfish_args=(--stockfish "$STOCKFISH")
"$PY" bench/run.py --native build/bench/bench/native_perft "${stockfish_args[@]}" "$@"
