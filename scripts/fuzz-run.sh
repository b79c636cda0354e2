#!/usr/bin/env bash
# Runs every fuzz target of the fuzz configuration (`make fuzz`) for the same time, one after the
# other, and says which found a fault. Usage: scripts/fuzz-run.sh [seconds per target] [filter]
# (default 900 seconds; a filter keeps the targets whose name contains it). Extra libFuzzer flags
# come from FUZZ_FLAGS. Inputs the fuzzers find are kept in build/fuzz/corpus/<target>/ between
# runs; crashes, logs and the reproducing inputs go to build/fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-900}
filter=${2:-}
dir=build/fuzz
if [ ! -d "$dir" ]; then
  echo "fuzz-run: no fuzz build; run 'make fuzz' first" >&2
  exit 2
fi
mkdir -p "$dir/findings"

status=0
found=0
for bin in $(find "$dir" -type f -executable -name '*_fuzz' | sort); do
  name=$(basename "$bin")
  [[ -z "$filter" || "$name" == *"$filter"* ]] || continue
  found=$((found + 1))
  work="$dir/corpus/$name"
  mkdir -p "$work"
  seeds=$(cat "$bin.corpus")
  log="$dir/findings/$name.log"
  echo "== $name (${seconds}s)"
  # shellcheck disable=SC2086
  if "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$dir/findings/$name-" ${FUZZ_FLAGS:-} "$work" "$seeds" >"$log" 2>&1; then
    grep -E "^#[0-9]+.*(DONE|pulse)" "$log" | tail -1 || true
  else
    echo "fuzz-run: $name found a fault; see $log" >&2
    status=1
  fi
done
if [ "$found" -eq 0 ]; then
  echo "fuzz-run: no fuzz target matched" >&2
  exit 2
fi
exit $status
