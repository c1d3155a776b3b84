#!/usr/bin/env bash
# run_fuzz.sh TARGET SEEDS WORK: runs a libFuzzer target for FUZZ_SECONDS (default 60) from the seed folder,
# keeping new inputs in WORK/corpus and a crashing input in WORK/artifacts. Fails on any finding; writes the
# executions per second and the corpus size to WORK/summary.
set -euo pipefail
target=$1 seeds=$2 work=$3
name=$(basename "$target")
mkdir -p "$work/corpus" "$work/artifacts"
log=$work/fuzz.log
status=0
"$target" -max_total_time="${FUZZ_SECONDS:-60}" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$work/artifacts/" "$work/corpus" "$seeds" >"$log" 2>&1 || status=$?
done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true)
execs=$(sed -n 's/^stat::average_exec_per_sec:[[:space:]]*//p' "$log")
corpus=$(sed -n 's/.* corp: \([0-9]*\/[0-9a-zA-Z]*\).*/\1/p' <<<"$done_line")
echo "$name: ${FUZZ_SECONDS:-60} s, ${execs:-?} exec/s, corpus ${corpus:-?} (units/bytes)" | tee "$work/summary"
if [ "$status" -ne 0 ]; then
  tail -60 "$log"
  echo "$name: FINDING (exit $status); inputs in $work/artifacts"
  exit 1
fi
