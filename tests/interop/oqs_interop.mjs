// Interop of our ML-KEM-768 and ML-DSA-65 with liboqs (its WebAssembly build, @oqs/liboqs-js).
// Usage: node oqs_interop.mjs PATH/TO/oqs_driver
// Every exchange goes through files in a fresh temporary folder; each check prints one line and
// any failure makes the exit status non-zero. ORRELIN_CI=1 runs more rounds.
import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const driver = process.argv[2];
if (!driver) {
  console.error("usage: node oqs_interop.mjs PATH/TO/oqs_driver");
  process.exit(2);
}

let oqs;
try {
  oqs = await import("@oqs/liboqs-js");
} catch (e) {
  console.error(
    "FATAL: cannot load @oqs/liboqs-js (" + e.message + ").\n" +
      "Install it with scripts/setup (it runs `npm ci` in tests/interop).",
  );
  process.exit(1);
}

const rounds = process.env.ORRELIN_CI === "1" ? 20 : 2;
const dir = mkdtempSync(join(tmpdir(), "orrelin-oqs-interop-"));
const path = (name) => join(dir, name);
const put = (name, bytes) => writeFileSync(path(name), bytes);
const get = (name) => new Uint8Array(readFileSync(path(name)));
// Runs one operation of our driver on files of the temporary folder; prints its stdout.
const ours = (op, ...files) => execFileSync(driver, [op, ...files.map(path)], { encoding: "utf8" }).trim();
const same = (a, b) => Buffer.from(a).equals(Buffer.from(b));
const flip = (bytes, at) => {
  const copy = Uint8Array.from(bytes);
  copy[at] ^= 0x01;
  return copy;
};

let failures = 0;
let checks = 0;
function check(ok, what) {
  checks += 1;
  if (!ok) failures += 1;
  console.log(`${ok ? "ok  " : "FAIL"} ${what}`);
}

const kem = await oqs.createMLKEM768();
const sig = await oqs.createMLDSA65();
try {
  for (let round = 1; round <= rounds; round++) {
    const r = `[kem ${round}]`;

    // liboqs's key, our encapsulation, liboqs's decapsulation.
    const theirs = kem.generateKeyPair();
    put("their_kem.pk", theirs.publicKey);
    put("their_kem.sk", theirs.secretKey);
    ours("kem-encap", "their_kem.pk", "ct_ours", "ss_ours");
    const ctOurs = get("ct_ours");
    check(ctOurs.length === 1088, `${r} our ciphertext is 1088 bytes`);
    check(same(kem.decapsulate(ctOurs, theirs.secretKey), get("ss_ours")),
      `${r} liboqs decapsulates our ciphertext to our shared secret`);

    // Our key, liboqs's encapsulation, our decapsulation.
    ours("kem-keygen", "our_kem.pk", "our_kem.sk");
    const ourPk = get("our_kem.pk");
    const ourSk = get("our_kem.sk");
    check(ourPk.length === 1184 && ourSk.length === 2400, `${r} our key sizes are 1184 and 2400`);
    const encTheirs = kem.encapsulate(ourPk);
    put("ct_theirs", encTheirs.ciphertext);
    ours("kem-decap", "our_kem.sk", "ct_theirs", "ss_decap");
    check(same(get("ss_decap"), encTheirs.sharedSecret),
      `${r} we decapsulate liboqs's ciphertext to liboqs's shared secret`);

    // Secret keys cross over too: the key files hold liboqs's encoding.
    const toTheirs = kem.encapsulate(theirs.publicKey);
    put("ct_to_theirs", toTheirs.ciphertext);
    ours("kem-decap", "their_kem.sk", "ct_to_theirs", "ss_their_sk");
    check(same(get("ss_their_sk"), toTheirs.sharedSecret), `${r} we decapsulate with liboqs's secret key`);
    ours("kem-encap", "our_kem.pk", "ct_to_ours", "ss_to_ours");
    check(same(kem.decapsulate(get("ct_to_ours"), ourSk), get("ss_to_ours")),
      `${r} liboqs decapsulates with our secret key`);

    // Implicit rejection: a tampered ciphertext gives the same pseudo-random secret on both sides.
    const tampered = flip(toTheirs.ciphertext, 1 + ((round * 97) % 1087));
    put("ct_tampered", tampered);
    ours("kem-decap", "their_kem.sk", "ct_tampered", "ss_rejected");
    const rejected = get("ss_rejected");
    check(!same(rejected, toTheirs.sharedSecret), `${r} a tampered ciphertext does not give the shared secret`);
    check(same(rejected, kem.decapsulate(tampered, theirs.secretKey)),
      `${r} implicit rejection agrees with liboqs on a tampered ciphertext`);
  }

  const messages = [
    ["empty", () => new Uint8Array(0)],
    ["1 byte", () => randomBytes(1)],
    ["1 MiB", () => randomBytes(1 << 20)],
  ];
  for (let round = 1; round <= rounds; round++) {
    for (const [label, make] of messages) {
      const r = `[sig ${round}, ${label}]`;
      const msg = new Uint8Array(make());
      put("msg", msg);

      // We sign, liboqs verifies.
      ours("sig-keygen", "our_sig.pk", "our_sig.sk");
      const ourPk = get("our_sig.pk");
      const ourSk = get("our_sig.sk");
      check(ourPk.length === 1952 && ourSk.length === 4032, `${r} our key sizes are 1952 and 4032`);
      ours("sig-sign", "our_sig.sk", "msg", "sig_ours");
      const sigOurs = get("sig_ours");
      check(sigOurs.length === 3309, `${r} our signature is 3309 bytes`);
      check(sig.verify(msg, sigOurs, ourPk) === true, `${r} liboqs accepts our signature`);
      const badOurs = flip(sigOurs, (round * 131) % 3309);
      put("sig_ours_bad", badOurs);
      check(sig.verify(msg, badOurs, ourPk) === false, `${r} liboqs refuses our signature tampered`);
      check(ours("sig-verify", "our_sig.pk", "msg", "sig_ours_bad") === "invalid",
        `${r} we refuse our signature tampered`);

      // liboqs signs, we verify.
      const theirs = sig.generateKeyPair();
      put("their_sig.pk", theirs.publicKey);
      put("their_sig.sk", theirs.secretKey);
      const sigTheirs = sig.sign(msg, theirs.secretKey);
      put("sig_theirs", sigTheirs);
      check(ours("sig-verify", "their_sig.pk", "msg", "sig_theirs") === "valid", `${r} we accept liboqs's signature`);
      const badTheirs = flip(sigTheirs, 3308 - ((round * 71) % 3309));
      put("sig_theirs_bad", badTheirs);
      check(ours("sig-verify", "their_sig.pk", "msg", "sig_theirs_bad") === "invalid",
        `${r} we refuse liboqs's signature tampered`);
      check(sig.verify(msg, badTheirs, theirs.publicKey) === false, `${r} liboqs refuses its signature tampered`);
      if (msg.length > 0) {
        put("msg_bad", flip(msg, msg.length - 1));
        check(ours("sig-verify", "their_sig.pk", "msg_bad", "sig_theirs") === "invalid",
          `${r} we refuse liboqs's signature over an altered message`);
      }

      // Secret keys cross over: we sign with liboqs's key, liboqs signs with ours.
      ours("sig-sign", "their_sig.sk", "msg", "sig_their_sk");
      check(sig.verify(msg, get("sig_their_sk"), theirs.publicKey) === true,
        `${r} liboqs accepts our signature made with its secret key`);
      put("sig_with_our_sk", sig.sign(msg, ourSk));
      check(ours("sig-verify", "our_sig.pk", "msg", "sig_with_our_sk") === "valid",
        `${r} we accept liboqs's signature made with our secret key`);
    }
  }
} catch (e) {
  failures += 1;
  console.log(`FAIL ${e.message}`);
  if (e.stderr) console.log(String(e.stderr));
} finally {
  kem.destroy();
  sig.destroy();
  rmSync(dir, { recursive: true, force: true });
}

console.log(`${checks} checks, ${failures} failed`);
process.exit(failures === 0 && checks > 0 ? 0 : 1);
