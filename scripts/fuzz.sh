#!/usr/bin/env bash
# fuzz.sh [SECONDS] [TARGET...]: builds the libFuzzer targets (fuzz/) with
# clang, AddressSanitizer and UndefinedBehaviorSanitizer into build/fuzz, then
# runs each target for SECONDS (default 600), one after another, at low
# priority. Targets: announcement, signal_body, sdp_codec (default: all).
#
#   --runs N       run each target for N inputs instead of a time
#   --ci           a short run (5 s each) from the seeds only, as CI does
#   --build-only   build, run nothing;  --no-build: run what was built
#
# Each target starts from its seeds (fuzz/corpus/<target>) and the corpus it
# grew before (build/fuzz/corpus/<target>). Findings (crashes, sanitizer
# reports, failed checks, timeouts) are written to build/fuzz/findings/<target>/
# and make the script fail; replay one with: build/fuzz/<target>_fuzz FILE.
# Prints one line per target: inputs run and findings.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${LUMEN_FUZZ_BUILD:-$root/build/fuzz}"

seconds=600 runs="" ci=0 doBuild=1 doRun=1 targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --ci) ci=1; seconds=5; shift ;;
    --build-only) doRun=0; shift ;;
    --no-build) doBuild=0; shift ;;
    [0-9]*) seconds="$1"; shift ;;
    announcement|signal_body|sdp_codec) targets+=("$1"); shift ;;
    *) sed -n '2,17s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
  esac
done
[ ${#targets[@]} -gt 0 ] || targets=(announcement signal_body sdp_codec)

if [ "$doBuild" = 1 ]; then
  if ! command -v clang++ >/dev/null 2>&1; then
    echo "fuzz: clang++ is not installed (scripts/install-deps.sh installs it)" >&2
    exit 77
  fi
  cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  cmake --build "$build" -j"$(nproc)"
fi
[ "$doRun" = 1 ] || exit 0

# Leaks are findings too; a failed check or sanitizer report stops the run.
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# GStreamer: no plugin registry scan is needed for SDP parsing and caps.
export GST_REGISTRY_FORK=no

failed=0
for t in "${targets[@]}"; do
  bin="$build/${t}_fuzz"
  if [ ! -x "$bin" ]; then
    # Without clang nothing could be built: a skip, as the build's own.
    command -v clang++ >/dev/null 2>&1 || { echo "fuzz: clang++ is not installed, so $bin is not built" >&2; exit 77; }
    echo "fuzz: $bin is not built" >&2
    exit 1
  fi
  seeds="$root/fuzz/corpus/$t"
  findings="$build/findings/$t"
  if [ "$ci" = 1 ]; then corpus="$build/ci-corpus/$t"; rm -rf "$corpus"; else corpus="$build/corpus/$t"; fi
  mkdir -p "$corpus" "$findings"
  limit=(-max_total_time="$seconds")
  [ -n "$runs" ] && limit=(-runs="$runs")
  dict=()
  [ -f "$root/fuzz/$t.dict" ] && dict=(-dict="$root/fuzz/$t.dict")
  log="$build/$t.log"
  before="$(find "$findings" -type f | wc -l)"
  set +e
  nice -n 10 "$bin" "${limit[@]}" "${dict[@]}" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" "$seeds" >"$log" 2>&1
  rc=$?
  set -e
  after="$(find "$findings" -type f | wc -l)"
  inputs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  echo "fuzz $t: ${inputs:-?} inputs, $((after - before)) findings (exit $rc; log $log)"
  if [ "$rc" -ne 0 ] || [ "$after" -ne "$before" ]; then
    failed=1
    grep -E "ERROR|check failed|runtime error|SUMMARY|Test unit written" "$log" | head -20 >&2 || true
  fi
done
exit "$failed"
