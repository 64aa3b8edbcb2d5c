#!/usr/bin/env bash
# Memory checks of the installed module, in two parts:
#
# 1. The fast Python suite under valgrind memcheck with PYTHONMALLOC=malloc, so that
#    every Python object is a heap block memcheck follows. The run fails when a
#    definitely lost block, or any other memcheck error, has a frame in the module's
#    shared object. CPython's own exit-time leaks have no such frame and are only
#    counted. The suite is cut into one shard per core, each run under a memcheck of
#    its own (memcheck runs one thread at a time). To stay within a few minutes, the
#    files that spend their time in pure-Python code or in child processes memcheck
#    does not follow are left out: test_differential.py (python-chess), test_typing.py
#    (mypy), test_examples.py (example scripts run as child processes), the files of
#    the pure-Python modules beside the extension (test_outcome.py, test_conversion.py,
#    test_planes.py, test_selfplay.py, test_package.py, test_pgn.py: python-chess, NumPy
#    and worker processes; the PGN reader's native code runs under the sanitizers;
#    test_env.py: PettingZoo's chess_v6 and python-chess step by step; test_shards.py,
#    the pure-NumPy shard format; test_gym.py, Gymnasium's checker and SyncVectorEnv
#    step by step; test_svg.py, pure-Python pictures, python-chess's and resvg's
#    rendering; the tutorial's page of test_docs.py, which trains a network and plays
#    with search, minutes under memcheck, its native calls covered elsewhere), and the
#    tracemalloc checks of test_leaks.py, slow under memcheck and run by the plain
#    suite anyway.
# 2. Resident memory over a million push/generate/pop cycles stays flat (the slow test
#    in tests/python/test_leaks.py, run here on the plain interpreter).
#
#   LEAKS_VALGRIND=0   skip the memcheck run
#   LEAKS_SHARDS=N     memcheck processes at once (default: the number of cores)
EXTRA_APT_PACKAGES="valgrind ${EXTRA_APT_PACKAGES:-}"
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

OUT="$ROOT/build/leaks"
rm -rf "$OUT"
mkdir -p "$OUT"
# Both extensions: the package itself and the game layer's vorlin_chess._native.
read -r -a MODULES < <("$PY" -c "import os, vorlin_chess, vorlin_chess._native as native; \
print(os.path.realpath(vorlin_chess.__file__), os.path.realpath(native.__file__))")
echo "== modules: ${MODULES[*]}"
status=0

if [ "${LEAKS_VALGRIND:-1}" != 0 ]; then
    # Memcheck runs one guest thread at a time, so the suite is cut into one shard per
    # core (LEAKS_SHARDS), each run by its own pytest under its own memcheck.
    shards=${LEAKS_SHARDS:-$(nproc)}
    echo "== Python suite under valgrind memcheck, in $shards shards"
    start=$SECONDS
    pids=()
    for ((k = 0; k < shards; k++)); do
        run_pytest env PYTHONMALLOC=malloc valgrind --tool=memcheck --leak-check=full \
            --show-leak-kinds=definite --errors-for-leak-kinds=definite --num-callers=40 \
            --xml=yes --xml-file="$OUT/memcheck.$k.xml" --log-file="$OUT/memcheck.$k.log" "$PY" -- \
            -m "not slow" "$ROOT/tests/python" --ignore=test_differential.py \
            --ignore=test_typing.py --ignore=test_examples.py --ignore=test_outcome.py \
            --ignore=test_conversion.py --ignore=test_planes.py --ignore=test_selfplay.py \
            --ignore=test_selfplay_runs.py --ignore=test_env.py \
            --ignore=test_package.py --ignore=test_pgn.py --ignore=test_shards.py \
            --ignore=test_gym.py --ignore=test_svg.py -k "not traced_memory" \
            --deselect=tests/python/test_game.py::test_random_games_agree_with_python_chess \
            --deselect="tests/python/test_docs.py::test_python_blocks_print_what_they_promise[docs/tutorial.md]" \
            --shard="$k/$shards" >"$OUT/pytest.$k.log" 2>&1 &
        pids+=($!)
    done
    for ((k = 0; k < shards; k++)); do
        wait "${pids[k]}" || status=$?
        echo "-- shard $k/$shards"
        cat "$OUT/pytest.$k.log"
    done
    echo "   ($((SECONDS - start)) s under valgrind)"
    "$PY" - "$shards" "$OUT" "${MODULES[@]}" <<'EOF' || status=1
import os
import sys
import xml.etree.ElementTree as ET

shards, out, modules = int(sys.argv[1]), sys.argv[2], set(sys.argv[3:])
errors = [error for k in range(shards)
          for error in ET.parse(f"{out}/memcheck.{k}.xml").getroot().iter("error")]
in_module = []
lost_blocks = lost_bytes = 0
for error in errors:
    kind = error.findtext("kind")
    frames = [f for stack in error.iter("stack") for f in stack.iter("frame")]
    ours = any(os.path.realpath(f.findtext("obj") or "") in modules for f in frames)
    # Bookkeeping that tracemalloc allocates while it traces a call into the module is
    # tracemalloc's own, and it keeps some of it after tracing stops.
    if any(f.findtext("file") == "tracemalloc.c" for f in frames):
        ours = False
    if kind == "Leak_DefinitelyLost":
        lost_blocks += int(error.findtext("xwhat/leakedblocks") or 0)
        lost_bytes += int(error.findtext("xwhat/leakedbytes") or 0)
    if ours and (kind == "Leak_DefinitelyLost" or not kind.startswith("Leak_")):
        in_module.append(error)

print(f"   definitely lost, whole processes ({shards}): {lost_blocks} blocks, {lost_bytes} bytes")
print(f"   memcheck reports with a frame in either module: {len(in_module)}")
for error in in_module:
    what = error.findtext("what") or error.findtext("xwhat/text")
    print(f"-- {error.findtext('kind')}: {what}")
    for f in error.find("stack").iter("frame"):
        where = f.findtext("file")
        where = f"{where}:{f.findtext('line')}" if where else f.findtext("obj")
        print(f"     {f.findtext('fn') or '?'} ({where})")
sys.exit(1 if in_module else 0)
EOF
fi

echo "== resident memory over a million push/generate/pop cycles"
run_pytest -s --runslow "$ROOT/tests/python/test_leaks.py" -k resident_memory || status=$?

exit "$status"
