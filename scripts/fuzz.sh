#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz) with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for a fixed budget over a scratch copy of
# its committed seed corpus and the positions of tests/data/perft.epd. Prints the
# executions per target; any crash, sanitizer report, failed check, timeout or memory
# blow-up fails the run.
#
#   FUZZ_SECONDS=N   seconds per target (default 20)
#   FUZZ_TARGETS=".." targets to run (default "fen move_text play game pgn search")
#   FUZZ_JOBS=N      targets run at once (default: the number of cores)
#
# Clang 16 comes from Debian: clang 14 cannot build the core, whose std::expected
# needs the C++20 concepts level that libstdc++ checks for (see CMakeLists.txt).
EXTRA_APT_PACKAGES="clang-16 libclang-rt-16-dev cmake ninja-build ${EXTRA_APT_PACKAGES:-}"
SETUP_PYTHON=0 source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

FUZZ_SECONDS=${FUZZ_SECONDS:-20}
FUZZ_TARGETS=${FUZZ_TARGETS:-fen move_text play game pgn search}
BUILD=build/fuzz

echo "== building the fuzz targets"
quietly cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++-16 -DVORLIN_BUILD_FUZZ=ON -DVORLIN_BUILD_MODULE=OFF \
    -DVORLIN_BUILD_TESTS=OFF -DVORLIN_WERROR=ON
cmake --build "$BUILD"

SCRATCH=$(mktemp -d)
trap 'rm -rf "$SCRATCH"' EXIT
ARTIFACTS="$ROOT/$BUILD/artifacts"
mkdir -p "$ARTIFACTS"
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# Every position of the perft file seeds the FEN target as its text, and the play
# target as a FEN line followed by a few generated moves and a take-back.
add_perft_seeds() {
    local target=$1 corpus=$2 n=0 fen
    [ "$target" = move_text ] || [ "$target" = pgn ] && return
    while IFS= read -r fen; do
        n=$((n + 1))
        if [ "$target" = play ]; then
            printf '%s\n\000\003\000\013\001\007\005\002\000' "$fen" >"$corpus/perft_$n"
        elif [ "$target" = game ]; then
            printf '%s\nO-O\ne4\nNf3\n' "$fen" >"$corpus/perft_$n"
        elif [ "$target" = search ]; then
            # Settings (flags, batch, simulations, considered), then answer bytes.
            printf '%s\n\%03o\007\050\010\200\220\140\177\201' "$fen" $((n % 128)) >"$corpus/perft_$n"
        else
            printf '%s' "$fen" >"$corpus/perft_$n"
        fi
    done < <(grep -v '^#' tests/data/perft.epd | cut -d';' -f1 | sed 's/ *$//')
}

# One target: its corpus, dictionary and budget; its exit status and execution count
# go to files beside its log, for the summary.
fuzz_target() {
    local target=$1 corpus="$SCRATCH/$1" dict=tests/fuzz/fen.dict status=0
    cp -r "tests/fuzz/corpus/$target" "$corpus"
    add_perft_seeds "$target" "$corpus"
    [ "$target" = move_text ] && dict=tests/fuzz/move_text.dict
    [ "$target" = pgn ] && dict=tests/fuzz/pgn.dict
    "$BUILD/tests/fuzz/fuzz_$target" -max_total_time="$FUZZ_SECONDS" -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 -dict="$dict" \
        -artifact_prefix="$ARTIFACTS/$target-" "$corpus" >"$SCRATCH/$target.log" 2>&1 || status=$?
    echo "$status" >"$SCRATCH/$target.status"
}

# Each target is one process on one core, so as many run at once as there are cores
# (FUZZ_JOBS); each still gets its whole budget.
jobs=${FUZZ_JOBS:-$(nproc)}
running=0
for target in $FUZZ_TARGETS; do
    if [ "$running" -ge "$jobs" ]; then
        wait -n || true
        running=$((running - 1))
    fi
    echo "== fuzzing $target for ${FUZZ_SECONDS}s"
    fuzz_target "$target" &
    running=$((running + 1))
done
wait

failed=()
summary=()
for target in $FUZZ_TARGETS; do
    corpus="$SCRATCH/$target"
    log="$SCRATCH/$target.log"
    status=$(cat "$SCRATCH/$target.status" 2>/dev/null || echo "?")
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    inputs=$(find "$corpus" -type f | wc -l)
    if [ "$status" != 0 ]; then
        grep -E -A2 "check failed|runtime error|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)" "$log" | head -n 40
        tail -n 12 "$log"
        echo "!! fuzz_$target failed (exit $status); input saved in $ARTIFACTS/$target-*"
        echo "   replay: $BUILD/tests/fuzz/fuzz_$target $ARTIFACTS/$target-<file>"
        failed+=("$target")
        summary+=("$(printf '%-10s %12s executions  %5s corpus inputs  FAILED' "$target" "${runs:-?}" "$inputs")")
    else
        summary+=("$(printf '%-10s %12s executions  %5s corpus inputs  ok' "$target" "${runs:-?}" "$inputs")")
    fi
done

echo "== fuzz summary (${FUZZ_SECONDS}s per target)"
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzzing failed: ${failed[*]}"
    exit 1
fi
