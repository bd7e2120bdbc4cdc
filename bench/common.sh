# Shared by the whole-command benchmark scripts; sourced, not run.

# bench_setup ORRELIN DEFAULT_DIR: checks the tools, finds the yardstick program beside ORRELIN's
# build ($yardstick), makes a fresh working folder ($base, ORRELIN_BENCH_DIR or DEFAULT_DIR; removed
# on exit), enters it and leaves two keypairs there (alice, bob) under the password in ./pw.
bench_setup() {
  yardstick=${YARDSTICK:-$(realpath "$(dirname "$1")/../bench/yardstick")}
  [ -x "$yardstick" ] || { echo "no $yardstick: build the yardstick target first" >&2; exit 2; }
  [ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 2; }
  base=${ORRELIN_BENCH_DIR:-$2}
  rm -rf "$base"
  mkdir -p "$base"
  cd "$base"
  trap 'rm -rf "$base"' EXIT
  printf 'bench password\n' >pw
  "$1" keygen --output alice.key --password-file pw >/dev/null
  "$1" keygen --output bob.key --password-file pw >/dev/null
}

# bench_input MIB: ./input, random-looking bytes made fast (AES-CTR of zeros).
bench_input() {
  { openssl enc -aes-128-ctr -K 000102030405060708090a0b0c0d0e0f -iv 0 -in /dev/zero 2>/dev/null || true; } |
    head -c $(($1 * 1048576)) >input
}
