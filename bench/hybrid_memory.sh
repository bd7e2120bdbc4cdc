#!/usr/bin/env bash
# Peak resident memory of one hybrid encryption and one decryption per size, against the target
# 2.0 x input + 64 MiB. Usage: bench/hybrid_memory.sh [BUILD_DIR] [SIZES_MIB...]
#   BUILD_DIR defaults to build; sizes default to 64 1024. Files go under ORRELIN_BENCH_DIR
#   (default /tmp/orrelin_bench_mem) and are removed afterwards.
set -euo pipefail
build=${1:-build}
shift || true
sizes=("$@")
((${#sizes[@]})) || sizes=(64 1024)
bench="$build/bench/hybrid_bench"
base=${ORRELIN_BENCH_DIR:-/tmp/orrelin_bench_mem}
[ -x "$bench" ] || { echo "no $bench: build the hybrid_bench target first" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 2; }

status=0
for mib in "${sizes[@]}"; do
  dir="$base/${mib}MiB"
  "$bench" prepare "$dir" "$mib"
  limit_kib=$(( (2 * mib + 64) * 1024 ))
  for op in encrypt decrypt; do
    log=$(mktemp)
    /usr/bin/time -v "$bench" once "$op" "$dir" >/dev/null 2>"$log"
    rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log")
    wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$log")
    verdict=ok
    ((rss <= limit_kib)) || { verdict=OVER; status=1; }
    printf '%6s MiB %-8s peak RSS %8d KiB = %7.1f MiB (limit %7d MiB, %.2f x input)  wall %s  %s\n' \
      "$mib" "$op" "$rss" "$(echo "$rss / 1024" | bc -l)" "$((2 * mib + 64))" \
      "$(echo "$rss / 1024 / $mib" | bc -l)" "$wall" "$verdict"
    rm -f "$log"
  done
  cmp -s "$dir/input" "$dir/output" || { echo "round trip of $mib MiB differs" >&2; status=1; }
  rm -rf "$dir"
done
exit $status
