#!/usr/bin/env bash
# Every generator in tools/ can regenerate its committed output; --check
# compares instead of writing and fails on any difference.
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
for gen in tools/gen_*.py; do
  [ -e "$gen" ] || continue
  if ! python3 "$gen" --check; then
    echo "generated output of $gen is out of date: run python3 $gen" >&2
    status=1
  fi
done
exit $status
