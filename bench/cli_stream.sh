#!/usr/bin/env bash
# Whole-command figures of the CLI, process start and key loading included, in one run side by
# side: wall time and peak resident memory of encrypt, decrypt and info per input size, beside
# the yardsticks over the same sizes (OpenSSL's one-shot Ed25519 signing and verification of a
# message of the signed bytes' size, SHAKE256 over it), the peers (gpg, age, when installed) and,
# when given, another orrelin binary (an older build) alternated with this one.
#
# Usage: bench/cli_stream.sh ORRELIN [SIZES_MIB...]
#   ORRELIN         the orrelin binary to measure; the yardstick program is taken from the same
#                   build folder (BUILD/bench/yardstick beside BUILD/cli/orrelin)
#   OTHER_ORRELIN   (environment) a second orrelin binary, run before each of ours
#   SIZES_MIB       input sizes in MiB (default 64 1024)
# Files go under ORRELIN_BENCH_DIR (default /tmp/orrelin_cli_bench) and are removed afterwards.
set -euo pipefail
orrelin=$(realpath "${1:?usage: bench/cli_stream.sh ORRELIN [SIZES_MIB...]}")
shift
sizes=("$@")
((${#sizes[@]})) || sizes=(64 1024)
other=${OTHER_ORRELIN:+$(realpath "$OTHER_ORRELIN")}
source "$(dirname "$0")/common.sh"
bench_setup "$orrelin" /tmp/orrelin_cli_bench

# Beside the two orrelin keypairs: gpg and age identities.
have_gpg=0
if command -v gpg >/dev/null; then
  export GNUPGHOME=$base/gnupg
  mkdir -m 700 "$GNUPGHOME"
  for who in alice bob; do
    gpg --batch --quiet --passphrase '' --quick-gen-key "$who@bench" ed25519 sign never 2>/dev/null
    fpr=$(gpg --batch --with-colons --list-keys "$who@bench" 2>/dev/null | awk -F: '/^fpr/ {print $10; exit}')
    gpg --batch --quiet --passphrase '' --quick-add-key "$fpr" cv25519 encr never 2>/dev/null
  done
  have_gpg=1
fi
have_age=0
if command -v age >/dev/null && command -v age-keygen >/dev/null; then
  age-keygen -o age.key 2>/dev/null
  age_recipient=$(age-keygen -y age.key)
  have_age=1
fi

# Runs a command once; prints "<wall seconds> <peak KiB>". What it prints is kept in last.out.
measure() {
  local log
  log=$(mktemp)
  if ! /usr/bin/time -f '%e %M' -o "$log" "$@" >"$base/last.out" 2>"$log.err"; then
    echo "failed: $*" >&2
    cat "$log.err" >&2
    rm -f "$log" "$log.err"
    exit 1
  fi
  cat "$log"
  rm -f "$log" "$log.err"
}

row() {  # label, size, "<wall> <KiB>" [, note]
  read -r wall kib <<<"$3"
  printf '%6s MiB  %-34s %8.2f s  %8.1f MiB peak  %s\n' "$2" "$1" "$wall" "$(echo "$kib / 1024" | bc -l)" "${4:-}"
}
alone() { echo "(the operation alone, message in memory: $(cat "$base/last.out") s)"; }

status=0
for mib in "${sizes[@]}"; do
  echo "== $mib MiB input"
  bench_input "$mib"
  sync

  for run in ours other; do
    bin=$orrelin
    if [ "$run" = other ]; then
      [ -n "$other" ] || continue
      bin=$other
    fi
    tag="orrelin ($run)"
    rm -f input.crelt output
    row "$tag encrypt" "$mib" "$(measure "$bin" encrypt input bob_public.key alice.key \
      --sender-password-file pw -o input.crelt --quiet)"
    row "$tag decrypt" "$mib" "$(measure "$bin" decrypt input.crelt bob.key alice_public.key \
      --password-file pw -o output --quiet)"
    row "$tag info" "$mib" "$(measure "$bin" info input.crelt)"
    cmp -s input output || { echo "round trip of $mib MiB through $tag differs" >&2; status=1; }
    rm -f output
  done

  # The yardsticks, over a message as long as the signed bytes (the crelt file less a few KiB).
  head -c "$(($(stat -c %s input.crelt) - 6000))" input.crelt >message
  t=$(measure "$yardstick" sign message); row "openssl ed25519 sign (one-shot)" "$mib" "$t" "$(alone)"
  t=$(measure "$yardstick" verify message); row "openssl ed25519 verify (one-shot)" "$mib" "$t" "$(alone)"
  t=$(measure "$yardstick" shake256 message); row "openssl shake256" "$mib" "$t" "$(alone)"
  rm -f message message.sig message.key input.crelt

  if ((have_gpg)); then
    row "gpg --sign --encrypt (-z 0)" "$mib" "$(measure gpg --batch --yes --quiet -z 0 -u alice@bench \
      -r bob@bench --sign --encrypt -o input.gpg input)"
    row "gpg --decrypt" "$mib" "$(measure gpg --batch --yes --quiet -o output --decrypt input.gpg)"
    cmp -s input output || { echo "gpg round trip differs" >&2; status=1; }
    rm -f input.gpg output
  fi
  if ((have_age)); then
    row "age -r" "$mib" "$(measure age -r "$age_recipient" -o input.age input)"
    row "age -d" "$mib" "$(measure age -d -i age.key -o output input.age)"
    cmp -s input output || { echo "age round trip differs" >&2; status=1; }
    rm -f input.age output
  fi
  rm -f input
done
exit $status
