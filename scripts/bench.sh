#!/usr/bin/env bash
# Sets everything up and runs the benchmarks: the Python API against python-chess and
# against its CPython floor (bench/floor.cpp), the memory of a Board, and the native
# core's perft against Stockfish and against the build of a baseline commit. The run pins itself
# to one core where it can (the highest-numbered one, or `--core N`), lets both sides
# take turns round after round, and prints one table: medians, the 10th to 90th
# percentile of the per-round ratios and the best-of ratios, with machine, load and
# date. Nothing here fails on a slow result. Options go to bench/run.py (see --help).
# Then the reinforcement-learning environments against PettingZoo's chess_v6, OpenSpiel
# and pgx (bench/rl.py, pinned the same way; the bench extra installs the peers), and the
# tree search against a plain PUCT on python-chess and mctx over pgx (bench/search.py).
#
#   STOCKFISH=path   another Stockfish to compare with (default: Debian's package)
#   BASELINE=commit  the commit whose native perft ours is measured against (default
#                    ec5337c, the last before the generator's third round of speed work;
#                    BASELINE= for none). Needs the commit in the clone's history.
[ -n "${STOCKFISH:-}" ] || EXTRA_APT_PACKAGES="stockfish ${EXTRA_APT_PACKAGES:-}"
TEST_EXTRAS=${TEST_EXTRAS:-test,numpy,selfplay,pgn,rl,peers,bench}
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
# Debian installs Stockfish into /usr/games, which is not on PATH.
STOCKFISH=${STOCKFISH:-/usr/games/stockfish}

echo "== building the native bench and the floor extension"
quietly cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORLIN_BUILD_BENCH=ON \
    -DVORLIN_BUILD_MODULE=OFF -DVORLIN_WERROR=ON -DPython_EXECUTABLE="$PY"
quietly cmake --build build/bench --target native_perft native_search native_pgn vorlin_floor

# The baseline's sources come out of git into a folder of their own, built with the same
# options (its own defaults for warnings), and are kept while the commit stays the same.
BASELINE=${BASELINE-ec5337c}
baseline_args=()
if [ -n "$BASELINE" ]; then
    if commit=$(git rev-parse -q --verify "$BASELINE^{commit}"); then
        echo "== building the native bench of $BASELINE"
        if [ "$(cat build/baseline/COMMIT 2>/dev/null)" != "$commit" ]; then
            rm -rf build/baseline
            mkdir -p build/baseline/src
            git archive "$commit" | tar -x -C build/baseline/src
            echo "$commit" > build/baseline/COMMIT
        fi
        quietly cmake -S build/baseline/src -B build/baseline/build -G Ninja \
            -DCMAKE_BUILD_TYPE=Release -DVORLIN_BUILD_BENCH=ON -DVORLIN_BUILD_MODULE=OFF
        quietly cmake --build build/baseline/build --target native_perft
        baseline_args=(--baseline build/baseline/build/bench/native_perft
                       --baseline-name "$BASELINE")
    else
        echo "== no commit $BASELINE in this clone: no baseline rows" >&2
    fi
fi

echo "== running the benchmarks"
stockfish_args=()
[ -x "$STOCKFISH" ] && stockfish_args=(--stockfish "$STOCKFISH")
"$PY" bench/run.py --native build/bench/bench/native_perft "${stockfish_args[@]}" \
    "${baseline_args[@]}" --floor build/bench/bench "$@"
"$PY" bench/rl.py
"$PY" bench/search.py --native build/bench/bench/native_search
