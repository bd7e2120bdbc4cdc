#!/usr/bin/env bash
# The CLI against its yardsticks, run by run: each round times `orrelin encrypt` and `orrelin
# decrypt` of one input (process start and key loading included) right beside OpenSSL's one-shot
# Ed25519 signing and SHAKE256 and Ed25519 verification over a message as long as the signed
# bytes (the operation alone, the message already in memory), and prints the ratios
#   encrypt / sign        decrypt / max(verify, SHAKE256)
# per round and their medians. Pairing each run with its yardstick keeps the ratio steady on a
# machine whose speed drifts.
#
# Usage: bench/bars.sh ORRELIN [SIZE_MIB [ROUNDS]]     (defaults: 1024 MiB, 5 rounds)
# Files go under ORRELIN_BENCH_DIR (default /tmp/orrelin_bars) and are removed afterwards.
set -euo pipefail
orrelin=$(realpath "${1:?usage: bench/bars.sh ORRELIN [SIZE_MIB [ROUNDS]]}")
mib=${2:-1024}
rounds=${3:-5}
source "$(dirname "$0")/common.sh"
bench_setup "$orrelin" /tmp/orrelin_bars
bench_input "$mib"
"$orrelin" encrypt input bob_public.key alice.key --sender-password-file pw -o input.crelt --quiet
head -c "$(($(stat -c %s input.crelt) - 6000))" input.crelt >message
"$yardstick" sign message >/dev/null  # leaves message.sig and message.key for verify

wall() {  # the wall seconds of one run of the command; outputs are removed first
  rm -f out.crelt out
  /usr/bin/time -f '%e' -o time.txt "$@" >/dev/null
  cat time.txt
}
ratio() { echo "scale=3; $1 / $2" | bc; }
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

printf '%5s %9s %8s %7s | %9s %8s %8s %7s\n' round encrypt sign ratio decrypt verify shake ratio
enc_ratios=() dec_ratios=()
for ((r = 1; r <= rounds; ++r)); do
  sign=$("$yardstick" sign message)
  enc=$(wall "$orrelin" encrypt input bob_public.key alice.key --sender-password-file pw -o out.crelt --quiet)
  verify=$("$yardstick" verify message)
  shake=$("$yardstick" shake256 message)
  dec=$(wall "$orrelin" decrypt input.crelt bob.key alice_public.key --password-file pw -o out --quiet)
  cmp -s input out || { echo "round $r: the decrypted file differs from the input" >&2; exit 1; }
  slower=$(echo "if ($verify > $shake) $verify else $shake" | bc)
  enc_ratios+=("$(ratio "$enc" "$sign")")
  dec_ratios+=("$(ratio "$dec" "$slower")")
  printf '%5d %8ss %7ss %7s | %8ss %7ss %7ss %7s\n' "$r" "$enc" "$sign" "${enc_ratios[-1]}" "$dec" "$verify" \
    "$shake" "${dec_ratios[-1]}"
done
echo "median ratio, $mib MiB: encrypt / sign $(printf '%s\n' "${enc_ratios[@]}" | median)," \
  "decrypt / max(verify, SHAKE256) $(printf '%s\n' "${dec_ratios[@]}" | median)"
