#!/usr/bin/env bash
# Side-by-side speed of our ML-KEM-768 / ML-DSA-65 and liboqs's (its WebAssembly build).
#
#   bench/pqc_compare.sh [BUILD_DIR]        (default: build)
#
# Builds nothing: runs BUILD_DIR/bench/ml_kem_768_bench and ml_dsa_65_bench (median of
# $REPETITIONS Google Benchmark repetitions) and bench/liboqs_timing.mjs (median of $ITERATIONS
# timed calls), then prints one table of medians, wall-clock and CPU time (on a shared, busy
# machine the CPU columns are the steadier). "ratio" is liboqs / ours; the target is at least 2.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
[[ $build = /* ]] || build=$PWD/$build
repetitions=${REPETITIONS:-5}
iterations=${ITERATIONS:-1000}
message_bytes=32  # the size our signing benchmark uses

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
dsa_filter='^BM_MlDsa65_(KeyGen|Sign|SignMedian|Verify)(/|$)'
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

node "$root/bench/liboqs_timing.mjs" --iterations "$iterations" --message-bytes "$message_bytes" --json \
  >"$work/liboqs.json"

python3 - "$work" "$repetitions" "$iterations" "$message_bytes" <<'PY'
import json, sys
work, repetitions, iterations, message_bytes = sys.argv[1:]
scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}

def medians(path):
    wall, cpu = {}, {}
    for b in json.load(open(path))["benchmarks"]:
        if b.get("aggregate_name", "median") == "median":
            name = b.get("run_name", b["name"]).split("/")[0]  # drops /repeats:N, /manual_time
            wall[name] = b["real_time"] * scale[b["time_unit"]]
            cpu[name] = b["cpu_time"] * scale[b["time_unit"]]
    return wall, cpu

kem_wall, kem_cpu = medians(f"{work}/kem.json")
dsa_wall, dsa_cpu = medians(f"{work}/dsa.json")
ours_wall, ours_cpu = {**kem_wall, **dsa_wall}, {**kem_cpu, **dsa_cpu}
liboqs = json.load(open(f"{work}/liboqs.json"))
their_wall, their_cpu = liboqs["median_us"], liboqs["median_cpu_us"]
# Our benchmark names, best match first: for wall-clock time the per-call median of signing
# (a batch mean would also count the time other processes hold the CPU); for CPU time the plain
# signing benchmark (the median one times its batches by hand, so its CPU time is not per call).
rows = [
    ("ML-KEM-768 keygen", ["BM_MlKem768_KeyGen"], ["BM_MlKem768_KeyGen"], "kem_keygen"),
    ("ML-KEM-768 encaps", ["BM_MlKem768_Encaps"], ["BM_MlKem768_Encaps"], "kem_encaps"),
    ("ML-KEM-768 decaps", ["BM_MlKem768_Decaps"], ["BM_MlKem768_Decaps"], "kem_decaps"),
    ("ML-DSA-65 keygen", ["BM_MlDsa65_KeyGen"], ["BM_MlDsa65_KeyGen"], "dsa_keygen"),
    ("ML-DSA-65 sign", ["BM_MlDsa65_SignMedian", "BM_MlDsa65_Sign"], ["BM_MlDsa65_Sign"], "dsa_sign"),
    ("ML-DSA-65 verify", ["BM_MlDsa65_Verify"], ["BM_MlDsa65_Verify"], "dsa_verify"),
]
print(f"medians; ours: {repetitions} Google Benchmark repetitions; liboqs-wasm: {iterations} calls; "
      f"{message_bytes}-byte messages; ratio = liboqs / ours (target: at least 2)")
print(f"{'operation':<19}{'ours (us)':>11}{'liboqs-wasm (us)':>18}{'ratio':>7}"
      f"{'ours cpu':>11}{'liboqs cpu':>12}{'cpu ratio':>11}  x2 wall/cpu")
missing = False
for label, wall_names, cpu_names, their in rows:
    wall_name = next((n for n in wall_names if n in ours_wall), None)
    cpu_name = next((n for n in cpu_names if n in ours_cpu), None)
    if wall_name is None or cpu_name is None:
        print(f"{label:<19}{'missing':>11}  (no benchmark named {' or '.join(wall_names + cpu_names)})")
        missing = True
        continue
    a, b = ours_wall[wall_name], their_wall[their]
    ac, bc = ours_cpu[cpu_name], their_cpu[their]
    verdict = f"{'yes' if b / a >= 2 else 'NO'}/{'yes' if bc / ac >= 2 else 'NO'}"
    print(f"{label:<19}{a:>11.1f}{b:>18.1f}{b / a:>7.2f}{ac:>11.1f}{bc:>12.1f}{bc / ac:>11.2f}  {verdict}")
sys.exit(2 if missing else 0)
PY
