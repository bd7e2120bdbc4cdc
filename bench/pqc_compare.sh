#!/usr/bin/env bash
# Side-by-side speed of our ML-KEM-768 / ML-DSA-65 and liboqs's (its WebAssembly build).
#
#   bench/pqc_compare.sh [BUILD_DIR]        (default: build)
#
# Builds nothing: runs BUILD_DIR/bench/ml_kem_768_bench and ml_dsa_65_bench (median of
# $REPETITIONS Google Benchmark repetitions) and bench/liboqs_timing.mjs (median of $ITERATIONS
# timed calls), then prints one table. "liboqs/ours" is how many times faster ours is; the
# target is at least 2 on every line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
[[ $build = /* ]] || build=$PWD/$build
repetitions=${REPETITIONS:-5}
iterations=${ITERATIONS:-1000}

kem_bench=$build/bench/ml_kem_768_bench
dsa_bench=$build/bench/ml_dsa_65_bench
for program in "$kem_bench" "$dsa_bench"; do
  if [[ ! -x $program ]]; then
    echo "pqc_compare: $program is missing; build it first (cmake --build $build --target $(basename "$program"))" >&2
    exit 1
  fi
done
if [[ ! -d $root/tests/interop/node_modules/@oqs/liboqs-js ]]; then
  echo "pqc_compare: tests/interop/node_modules is missing; run scripts/setup" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Our side: the six operations are picked out of the benchmark programs by name.
kem_filter='^BM_MlKem768_(KeyGen|Encaps|Decaps)(/|$)'
dsa_filter='^BM_MlDsa65_(KeyGen|Sign|Verify)(/|$)'
run_bench() {
  "$1" --benchmark_filter="$2" --benchmark_repetitions="$repetitions" \
    --benchmark_report_aggregates_only=true --benchmark_format=json >"$3"
  if [[ ! -s $3 ]]; then
    echo "pqc_compare: $(basename "$1") ran no benchmark matching $2" >&2
    exit 1
  fi
}
run_bench "$kem_bench" "$kem_filter" "$work/kem.json"
run_bench "$dsa_bench" "$dsa_filter" "$work/dsa.json"

message_bytes=${MESSAGE_BYTES:-32}
node "$root/bench/liboqs_timing.mjs" --iterations "$iterations" --message-bytes "$message_bytes" --json \
  >"$work/liboqs.json"

python3 - "$work" "$repetitions" "$iterations" "$message_bytes" <<'EOF'
import json, re, sys
work, repetitions, iterations, message_bytes = sys.argv[1:]
scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}

def medians(path):
    out = {}
    for b in json.load(open(path))["benchmarks"]:
        if b.get("aggregate_name", "median") == "median":
            name = b.get("run_name", b["name"]).split("/")[0]  # drops /repeats:N, /manual_time
            out[name] = b["real_time"] * scale[b["time_unit"]]
    return out

ours = {**medians(f"{work}/kem.json"), **medians(f"{work}/dsa.json")}
theirs = json.load(open(f"{work}/liboqs.json"))["median_us"]
rows = [
    ("ML-KEM-768 keygen", "BM_MlKem768_KeyGen", "kem_keygen"),
    ("ML-KEM-768 encaps", "BM_MlKem768_Encaps", "kem_encaps"),
    ("ML-KEM-768 decaps", "BM_MlKem768_Decaps", "kem_decaps"),
    ("ML-DSA-65 keygen", "BM_MlDsa65_KeyGen", "dsa_keygen"),
    ("ML-DSA-65 sign", "BM_MlDsa65_Sign", "dsa_sign"),
    ("ML-DSA-65 verify", "BM_MlDsa65_Verify", "dsa_verify"),
]
print(f"median times; ours: {repetitions} Google Benchmark repetitions; liboqs-wasm: {iterations} calls; "
      f"{message_bytes}-byte messages")
print(f"{'operation':<20}{'ours (us)':>12}{'liboqs-wasm (us)':>19}{'liboqs/ours':>13}  target x2")
missing = False
for label, ours_name, their_name in rows:
    if ours_name not in ours:
        print(f"{label:<20}{'missing':>12}{theirs[their_name]:>19.1f}{'-':>13}  benchmark {ours_name} not found")
        missing = True
        continue
    a, b = ours[ours_name], theirs[their_name]
    ratio = b / a
    print(f"{label:<20}{a:>12.1f}{b:>19.1f}{ratio:>13.2f}  {'met' if ratio >= 2 else 'NOT MET'}")
sys.exit(2 if missing else 0)
EOF
