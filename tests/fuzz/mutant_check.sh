#!/usr/bin/env bash
# mutant_check.sh TARGET INPUT MUTANT: shows that a differential target catches a mutant of the code it
# checks. The target must pass INPUT as it is, and fail it with the mutant put in place (QV_DIFF_MUTANT in
# the environment names it) by saying that the two readings disagree; a crash of another kind fails the check.
set -uo pipefail
target=$1 input=$2 mutant=$3
if ! out=$("$target" "$input" 2>&1); then
  echo "$out" | tail -20
  echo "the target fails $input without the mutant"
  exit 1
fi
out=$(QV_DIFF_MUTANT=$mutant "$target" "$input" 2>&1)
status=$?
if [ "$status" -eq 0 ] || ! grep -q "the scan and the reader disagree" <<<"$out"; then
  echo "$out" | tail -20
  echo "the target let the mutant $mutant pass on $input (exit $status)"
  exit 1
fi
grep "the scan and the reader disagree" <<<"$out"
echo "the target caught the mutant $mutant"
