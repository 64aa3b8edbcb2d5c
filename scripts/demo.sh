#!/usr/bin/env bash
# Sets everything up and runs the demo: vorlin_chess at work on the standard positions.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
"$PY" examples/demo.py "$@"
