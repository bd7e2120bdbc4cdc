#!/usr/bin/env bash
# The CLI against its work floor, run by run: each round times `orrelin encrypt` and `orrelin
# decrypt` of one input (process start and key loading included; wall seconds and peak memory)
# right beside the primitives each one must run, as OpenSSL's one-shot calls over data already
# in memory (bench/yardstick.cpp): Ed25519 signing (two SHA-512 passes) or verification and
# SHAKE256 over a message as long as the signed bytes, AES-128-CBC and HMAC-SHA256 over the
# plaintext, and the output written and flushed to the disk. The work floor of an operation on
# two cores is the longer of its longest chain (one signature's hashing) and all its primitive
# work shared by the two:
#   encrypt floor = max(sign, SHAKE256, (sign + SHAKE256 + CBC encrypt + HMAC + write crelt) / 2)
#   decrypt floor = max(verify, SHAKE256, (verify + SHAKE256 + CBC decrypt + HMAC + write plain) / 2)
# It prints each operation's ratio to its floor per round and their medians. Pairing each run
# with its floor keeps the ratio steady on a machine whose speed drifts. Pin it to two cores as
# the figures are meant (taskset -c 0,1 bench/bars.sh ...).
#
# Usage: bench/bars.sh ORRELIN [SIZE_MIB [ROUNDS]]     (defaults: 1024 MiB, 5 rounds)
# Files go under ORRELIN_BENCH_DIR (default /tmp/orrelin_bars) and are removed afterwards;
# YARDSTICK names another build's yardstick program.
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

wall() {  # the wall seconds and peak KiB of one run of the command; outputs are removed first
  rm -f out.crelt out
  /usr/bin/time -f '%e %M' -o time.txt "$@" >/dev/null
  cat time.txt
}
ratio() { echo "scale=3; $1 / $2" | bc; }
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
floor() {  # floor CHAIN1 CHAIN2 TERM...: max(CHAIN1, CHAIN2, (CHAIN1 + CHAIN2 + TERM...) / 2)
  local sum
  sum=$(printf '%s\n' "$@" | paste -sd+ | bc)
  echo "scale = 3; a = $1; b = $2; s = ($sum) / 2; m = a; if (b > m) m = b; if (s > m) m = s; m" | bc
}

printf '%5s %8s %8s %6s %6s | %8s %8s %6s %6s\n' round encrypt floor ratio MiB decrypt floor ratio MiB
enc_ratios=() dec_ratios=() enc_mib=() dec_mib=()
for ((r = 1; r <= rounds; ++r)); do
  read -r enc enc_kib < <(wall "$orrelin" encrypt input bob_public.key alice.key --sender-password-file pw -o out.crelt --quiet)
  sign=$("$yardstick" sign message)
  shake=$("$yardstick" shake256 message)
  cbc_enc=$("$yardstick" cbc-encrypt input)
  hmac=$("$yardstick" hmac input)
  write_crelt=$("$yardstick" write input.crelt)
  read -r dec dec_kib < <(wall "$orrelin" decrypt input.crelt bob.key alice_public.key --password-file pw -o out --quiet)
  cmp -s input out || { echo "round $r: the decrypted file differs from the input" >&2; exit 1; }
  verify=$("$yardstick" verify message)
  cbc_dec=$("$yardstick" cbc-decrypt input)
  write_plain=$("$yardstick" write input)
  enc_floor=$(floor "$sign" "$shake" "$cbc_enc" "$hmac" "$write_crelt")
  dec_floor=$(floor "$verify" "$shake" "$cbc_dec" "$hmac" "$write_plain")
  enc_ratios+=("$(ratio "$enc" "$enc_floor")")
  dec_ratios+=("$(ratio "$dec" "$dec_floor")")
  enc_mib+=("$((enc_kib / 1024))") dec_mib+=("$((dec_kib / 1024))")
  printf '%5d %7ss %7ss %6s %6s | %7ss %7ss %6s %6s\n' "$r" "$enc" "$enc_floor" "${enc_ratios[-1]}" "${enc_mib[-1]}" \
    "$dec" "$dec_floor" "${dec_ratios[-1]}" "${dec_mib[-1]}"
  echo "      terms: sign $sign, verify $verify, SHAKE256 $shake, CBC $cbc_enc / $cbc_dec, HMAC $hmac, write $write_crelt / $write_plain"
done
echo "median ratio to the work floor, $mib MiB: encrypt $(printf '%s\n' "${enc_ratios[@]}" | median)," \
  "decrypt $(printf '%s\n' "${dec_ratios[@]}" | median); peak memory encrypt $(printf '%s\n' "${enc_mib[@]}" | median) MiB," \
  "decrypt $(printf '%s\n' "${dec_mib[@]}" | median) MiB"
