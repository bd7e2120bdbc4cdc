#!/usr/bin/env bash
# Peak resident memory and time of orrelin given files that are no key file or password file by
# their size: each run should end at once with an error, at under 64 MiB.
# Usage: bench/hostile_key_files.sh [ORRELIN] [SECONDS]
#   ORRELIN defaults to build/cli/orrelin; a run still going after SECONDS (default 6) is stopped
#   and reported as such. Files go under ORRELIN_BENCH_DIR (default /tmp/orrelin_bench_hostile)
#   and are removed afterwards; the largest takes 1 GiB of disk.
set -euo pipefail
orrelin=$(realpath "${1:-build/cli/orrelin}")
limit=${2:-6}
source "$(dirname "$0")/common.sh"
YARDSTICK=/bin/true bench_setup "$orrelin" /tmp/orrelin_bench_hostile

# A public key file whose member NAME holds BYTES characters of Base64 (an extra member when NAME
# is not one of the file's).
padded_public_key() {
  python3 - "$1" "$2" "$3" <<'EOF'
import json, sys
src, name, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
doc = json.load(open(src))
doc.pop(name, None)
head = json.dumps(doc)[:-1] + ', "' + name + '": "'
with open(sys.argv[1].replace("_public.key", "_" + name + ".key"), "w") as out:
    out.write(head)
    block = "A" * (1 << 20)
    for _ in range(size >> 20):
        out.write(block)
    out.write('"}')
EOF
}

"$orrelin" keygen --output carol.key --password-file pw >/dev/null
padded_public_key bob_public.key pad $((1 << 30))
padded_public_key carol_public.key public_key $((512 << 20))
truncate -s 2G sparse.key
bench_input 1
"$orrelin" encrypt input bob_public.key alice.key --sender-password-file pw --output small.crelt >/dev/null
bench_input 256
"$orrelin" encrypt input bob_public.key alice.key --sender-password-file pw --output large.crelt >/dev/null
rm input
mkfifo feed.fifo

row() {
  local what=$1
  shift
  local log
  log=$(mktemp)
  # The program under time, stopped after the limit: time still reports its peak.
  /usr/bin/time -v "$@" >/dev/null 2>"$log" &
  local timer=$! waited=0
  while kill -0 "$timer" 2>/dev/null && ((waited < limit * 10)); do
    sleep 0.1
    waited=$((waited + 1))
  done
  local stopped=0
  if kill -0 "$timer" 2>/dev/null; then
    stopped=1
    kill -KILL $(ps -o pid= --ppid "$timer") 2>/dev/null || true
  fi
  set +e
  wait "$timer"
  local status=$?
  set -e
  local rss wall error
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log")
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$log")
  error=$({ grep -v -e '^\s' -e 'Command terminated' -e 'Command exited' "$log" || true; } | head -n 2 | tr '\n' ' ' | cut -c 1-150)
  ((stopped)) && error="(stopped after ${limit} s) $error"
  printf '%-44s peak %7.1f MiB  wall %8s  exit %3d  %s\n' "$what" "$(echo "$rss / 1024" | bc -l)" "$wall" \
    "$status" "$error"
  rm -f "$log"
}

row "1 GiB public key file, one extra member" \
  "$orrelin" encrypt small.crelt bob_pad.key alice.key --sender-password-file pw --output o1.crelt
row "2 GiB sparse file as the recipient's key" \
  "$orrelin" encrypt small.crelt sparse.key alice.key --sender-password-file pw --output o2.crelt
row "512 MiB public_key value" \
  "$orrelin" encrypt small.crelt carol_public_key.key alice.key --sender-password-file pw --output o3.crelt
row "/dev/zero as SENDER_PUBLIC_KEY" \
  "$orrelin" decrypt small.crelt bob.key /dev/zero --password-file pw --output o4.bin
(head -c 3000000000 /dev/zero >feed.fifo 2>/dev/null || true) &
row "a FIFO feeding 3 GB to fingerprint" "$orrelin" fingerprint feed.fifo
kill %1 2>/dev/null || true
wait 2>/dev/null || true
row "$(($(stat -c %s large.crelt) / 1000000)) MB crelt file as the recipient's key" \
  "$orrelin" encrypt small.crelt large.crelt alice.key --sender-password-file pw --output o5.crelt
row "--password-file /dev/zero" \
  "$orrelin" decrypt small.crelt bob.key alice_public.key --password-file /dev/zero --output o6.bin
