#!/usr/bin/env bash
# The Python side's house style: ruff's lint rules and its formatting (pyproject.toml),
# checked over every Python file of the repository. With --fix, applies what ruff can.
#
#   bash scripts/lint.sh          # check; fail on any finding or unformatted file
#   bash scripts/lint.sh --fix    # fix and format in place
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

if [ "${1:-}" = --fix ]; then
    "$PY" -m ruff check --fix "$ROOT"
    "$PY" -m ruff format "$ROOT"
    exit 0
fi
"$PY" -m ruff check --no-cache "$ROOT"
"$PY" -m ruff format --no-cache --check "$ROOT"
