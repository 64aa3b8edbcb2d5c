#!/usr/bin/env bash
# Sets everything up and runs the whole test suite: the C++ core under CTest, then the
# Python module under pytest, spread over every core with pytest-xdist. Any failure ends
# the run with a non-zero status.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

echo "== C++ tests"
quietly cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLIN_BUILD_TESTS=ON \
    -DVORLIN_BUILD_MODULE=OFF -DVORLIN_WERROR=ON
cmake --build build/cpp
ctest --test-dir build/cpp --output-on-failure -j "$(nproc)"

echo "== Python tests"
run_pytest -n "$(nproc)" --dist loadgroup "$ROOT/tests/python"

echo "== Python tests on CPython 3.13"
# Ray's test runs once, on 3.12 above; the 3.13 run skips it.
PYTHON_VERSION=3.13 VENV="$ROOT/.venv313" TEST_EXTRAS=test,numpy,selfplay,pgn,rl,peers bash -c \
    'source scripts/setup.sh && run_pytest -n "$(nproc)" --dist loadgroup "$ROOT/tests/python"'
