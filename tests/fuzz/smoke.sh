#!/usr/bin/env bash
# One fuzz target's run in the test suite: every input of its committed corpus, then `runs`
# mutations from a fixed seed. New inputs go to a scratch folder, never into the corpus. Any
# crash, leak, sanitizer report or broken promise fails the test.
# Usage: smoke.sh TARGET CORPUS SCRATCH RUNS [DICT]
set -euo pipefail
target=$1 corpus=$2 scratch=$3 runs=$4 dict=${5:-}
rm -rf "$scratch"
mkdir -p "$scratch/new"
args=(-seed=1 -runs="$runs" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1
      -artifact_prefix="$scratch/")
[ -n "$dict" ] && args+=(-dict="$dict")
exec "$target" "${args[@]}" "$scratch/new" "$corpus"
