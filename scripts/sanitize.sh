#!/usr/bin/env bash
# Builds the core, its C++ tests and the extension module with AddressSanitizer and
# UndefinedBehaviorSanitizer (build/asan), then runs the whole C++ suite under CTest
# and the Python suite (without the slow tests) against that build, with the sanitizer
# runtimes preloaded into the release interpreter. Any sanitizer report fails the run,
# also one from a child process whose exit status a test does not look at.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

BUILD=build/asan
REPORTS="$ROOT/$BUILD/reports"

echo "== building with AddressSanitizer and UndefinedBehaviorSanitizer"
# -O1, the level the sanitizers are made for: the checks are the same, and the build
# spends much less time optimising instrumented code (the GoogleTest bodies above all).
quietly cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLIN_SANITIZE=ON \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" \
    -DVORLIN_BUILD_TESTS=ON -DVORLIN_BUILD_MODULE=ON -DVORLIN_WERROR=ON \
    -DPython_EXECUTABLE="$PY"
cmake --build "$BUILD"
# The module in the layout the install rules give it, importable from one folder.
rm -rf "$BUILD/site"
quietly cmake --install "$BUILD" --prefix "$ROOT/$BUILD/site"

rm -rf "$REPORTS"
mkdir -p "$REPORTS"
# Reports go to files as well as failing the process, so none can pass unseen.
SAN_COMMON="halt_on_error=1:abort_on_error=1:log_path=$REPORTS/report"
export UBSAN_OPTIONS="$SAN_COMMON:print_stacktrace=1"

status=0
echo "== C++ tests (sanitized)"
ASAN_OPTIONS="$SAN_COMMON:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1" \
    ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)" || status=$?

echo "== Python tests (sanitized module, release interpreter)"
# CPython leaks at exit by design; leaks are checked by scripts/leaks.sh instead.
# PYTHONMALLOC=malloc puts Python objects on the sanitized heap too. Left out: the mypy
# runs (type checking, no call into the module) and the converter's signal tests, whose
# minutes on the sanitized heap go to processes being stopped; the converter's native
# reader runs sanitized in the other converter tests.
run_pytest env \
    LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)" \
    ASAN_OPTIONS="$SAN_COMMON:detect_leaks=0" PYTHONMALLOC=malloc \
    PYTHONPATH="$ROOT/$BUILD/site${PYTHONPATH:+:$PYTHONPATH}" "$PY" -- \
    -n "$(nproc)" --dist loadgroup -m "not slow" "$ROOT/tests/python" --ignore=test_typing.py \
    --deselect=tests/python/test_package.py::test_modules_type_check_strictly \
    --deselect=tests/python/test_pgn.py::test_a_signal_to_the_command_ends_its_workers || status=$?

# The module that ran must be the sanitized one.
LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)" \
    ASAN_OPTIONS=detect_leaks=0 PYTHONPATH="$ROOT/$BUILD/site" \
    "$PY" -c "import vorlin_chess, sys; f = vorlin_chess.__file__; print('module:', f); \
sys.exit(0 if f.startswith('$ROOT/$BUILD/site') else 1)" || status=1

reports=$(find "$REPORTS" -type f | wc -l)
echo "== sanitizer reports: $reports"
if [ "$reports" -gt 0 ]; then
    for f in "$REPORTS"/*; do
        echo "--- $f"
        head -n 60 "$f"
    done
    status=1
fi
exit "$status"
