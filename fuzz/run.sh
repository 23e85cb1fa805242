#!/usr/bin/env bash
# Builds and runs the libFuzzer targets of fuzz/ (clang, build directory build/fuzz).
#
#   fuzz/run.sh build            configure and build the fuzz preset
#   fuzz/run.sh replay SECONDS   build, run each target over every file of its corpus, then
#                                fuzz it SECONDS more from there; new inputs go to a scratch
#                                directory, never to the corpus. Fails on any crash.
#   fuzz/run.sh fuzz SECONDS     build, fuzz each target SECONDS, then merge the inputs that
#                                add coverage into its corpus. Fails on any crash.
#
# The targets run one after another. A crashing input is kept in build/fuzz/artifacts/
# <target>/, and each run's output in build/fuzz/logs/<target>.log.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/fuzz"
bin="$build/fuzz"
corpora="$root/fuzz/corpus"
dicts="$root/fuzz/dict"
targets=(fuzz_request fuzz_fields fuzz_numbers fuzz_config)

usage() {
  echo "usage: fuzz/run.sh build | replay SECONDS | fuzz SECONDS" >&2
  exit 2
}

# The options of one target: its input size limit and its dictionary.
options_for() {
  local target=$1
  case $target in
    fuzz_request | fuzz_fields) echo "-max_len=1024" ;;
    fuzz_numbers) echo "-max_len=64" ;;
    fuzz_config) echo "-max_len=4096" ;;
  esac
  [ -f "$dicts/$target.dict" ] && echo "-dict=$dicts/$target.dict"
  return 0
}

build_all() {
  cmake --preset fuzz -S "$root" >/dev/null
  cmake --build --preset fuzz
}

# Prints the line of a run's log that tells how many inputs ran, with the target's name.
summary() {
  local target=$1 log=$2
  local done_line
  done_line=$(grep -E '^Done [0-9]+ runs in' "$log" | tail -n 1 || true)
  echo "$target: ${done_line:-no summary (see $log)}"
}

# Runs libFuzzer for one target with its log kept; returns its exit status.
run_fuzzer() {
  local target=$1
  shift
  local log="$build/logs/$target.log"
  mkdir -p "$build/logs" "$build/artifacts/$target"
  local status=0
  # shellcheck disable=SC2046
  "$bin/$target" $(options_for "$target") -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$target/" "$@" >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    echo "$target: FAILED (exit $status); the input is in $build/artifacts/$target/" >&2
    grep -E 'PROPERTY FAILED|ERROR: |SUMMARY: |^  [^ ]' "$log" | head -n 20 >&2 || true
    echo "full output: $log" >&2
  fi
  return "$status"
}

# Every corpus file once, whole (individual files are not cut to -max_len).
replay_corpus() {
  local target=$1
  local files=("$corpora/$target"/*)
  [ -e "${files[0]}" ] || return 0
  local log="$build/logs/$target.corpus.log"
  mkdir -p "$build/logs"
  local status=0
  "$bin/$target" "${files[@]}" >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    echo "$target: FAILED on its corpus (exit $status)" >&2
    grep -E 'Running: |PROPERTY FAILED|ERROR: |SUMMARY: |^  [^ ]' "$log" | head -n 20 >&2 || true
    echo "full output: $log" >&2
    return "$status"
  fi
  echo "$target: corpus of ${#files[@]} files passes"
}

scratch_for() {
  local dir="$build/scratch/$1"
  rm -rf "$dir"
  mkdir -p "$dir"
  echo "$dir"
}

replay() {
  local seconds=$1 failed=0
  for target in "${targets[@]}"; do
    replay_corpus "$target" || { failed=1; continue; }
    local scratch
    scratch=$(scratch_for "$target")
    if run_fuzzer "$target" -max_total_time="$seconds" "$scratch" "$corpora/$target"; then
      summary "$target" "$build/logs/$target.log"
    else
      failed=1
    fi
  done
  return "$failed"
}

fuzz() {
  local seconds=$1 failed=0
  for target in "${targets[@]}"; do
    mkdir -p "$corpora/$target"
    local scratch
    scratch=$(scratch_for "$target")
    if ! run_fuzzer "$target" -max_total_time="$seconds" "$scratch" "$corpora/$target"; then
      failed=1
      continue
    fi
    summary "$target" "$build/logs/$target.log"
    local before after
    before=$(find "$corpora/$target" -type f | wc -l)
    # shellcheck disable=SC2046
    "$bin/$target" $(options_for "$target") -merge=1 "$corpora/$target" "$scratch" \
      >"$build/logs/$target.merge.log" 2>&1 || { echo "$target: merge failed" >&2; failed=1; }
    after=$(find "$corpora/$target" -type f | wc -l)
    echo "$target: corpus $before -> $after files"
  done
  return "$failed"
}

[ $# -ge 1 ] || usage
case $1 in
  build)
    [ $# -eq 1 ] || usage
    build_all
    ;;
  replay | fuzz)
    [ $# -eq 2 ] && [[ $2 =~ ^[0-9]+$ ]] || usage
    mkdir -p "$build/logs"
    build_all >"$build/logs/build.log" 2>&1 || { cat "$build/logs/build.log" >&2; exit 1; }
    "$1" "$2"
    ;;
  *) usage ;;
esac
