// Times liboqs's ML-KEM-768 and ML-DSA-65 (its WebAssembly build, @oqs/liboqs-js, installed in
// tests/interop/node_modules by scripts/setup): median microseconds per operation.
//
//   node bench/liboqs_timing.mjs [--iterations N] [--message-bytes N] [--json]
//
// Signing uses a fresh random message of --message-bytes bytes each time (default 32);
// verification checks one signature over such a message. --json prints one object for
// bench/pqc_compare.sh, otherwise a small table.
import { randomBytes } from "node:crypto";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? Number(process.argv[i + 1]) : fallback;
}
const iterations = option("--iterations", 1000);
const messageBytes = option("--message-bytes", 32);
const asJson = process.argv.includes("--json");

// The package lives with the interop test; it exports ES modules only, so it is imported by path.
const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const pkgDir = join(root, "tests/interop/node_modules/@oqs/liboqs-js");
let oqs;
try {
  const pkg = JSON.parse(readFileSync(join(pkgDir, "package.json"), "utf8"));
  oqs = await import(pathToFileURL(join(pkgDir, pkg.exports["."].import)).href);
} catch (e) {
  console.error(`cannot load @oqs/liboqs-js from ${pkgDir} (${e.message}); run scripts/setup`);
  process.exit(1);
}

// Medians of `iterations` timings of fn(i), after a warm-up of a tenth as many calls: wall-clock
// time, and the process's CPU time (which a busy machine inflates much less).
function median(fn) {
  const warm = Math.max(10, Math.floor(iterations / 10));
  for (let i = 0; i < warm; i++) fn(i);
  const wall = new Float64Array(iterations);
  const cpu = new Float64Array(iterations);
  for (let i = 0; i < iterations; i++) {
    const c0 = process.cpuUsage();
    const t0 = process.hrtime.bigint();
    fn(i);
    wall[i] = Number(process.hrtime.bigint() - t0) / 1000;
    const c = process.cpuUsage(c0);
    cpu[i] = c.user + c.system;
  }
  const mid = (a) => {
    a.sort();
    return iterations % 2 ? a[(iterations - 1) / 2] : (a[iterations / 2 - 1] + a[iterations / 2]) / 2;
  };
  return { wall: mid(wall), cpu: mid(cpu) };
}

const kem = await oqs.createMLKEM768();
const sig = await oqs.createMLDSA65();
const result = {};
try {
  const kp = kem.generateKeyPair();
  const enc = kem.encapsulate(kp.publicKey);
  result.kem_keygen = median(() => kem.generateKeyPair());
  result.kem_encaps = median(() => kem.encapsulate(kp.publicKey));
  result.kem_decaps = median(() => kem.decapsulate(enc.ciphertext, kp.secretKey));

  const skp = sig.generateKeyPair();
  const messages = Array.from({ length: 64 }, () => new Uint8Array(randomBytes(messageBytes)));
  const signature = sig.sign(messages[0], skp.secretKey);
  if (!sig.verify(messages[0], signature, skp.publicKey)) throw new Error("liboqs's own signature does not verify");
  result.dsa_keygen = median(() => sig.generateKeyPair());
  result.dsa_sign = median((i) => sig.sign(messages[i % messages.length], skp.secretKey));
  result.dsa_verify = median(() => sig.verify(messages[0], signature, skp.publicKey));
} finally {
  kem.destroy();
  sig.destroy();
}

if (asJson) {
  const pick = (key) => Object.fromEntries(Object.entries(result).map(([op, t]) => [op, t[key]]));
  console.log(JSON.stringify({ iterations, message_bytes: messageBytes, median_us: pick("wall"), median_cpu_us: pick("cpu") }));
} else {
  console.log(`liboqs-js (WebAssembly), median of ${iterations} runs, ${messageBytes}-byte messages`);
  console.log(`${"operation".padEnd(12)} ${"wall (us)".padStart(10)} ${"cpu (us)".padStart(10)}`);
  for (const [op, t] of Object.entries(result)) {
    console.log(`${op.padEnd(12)} ${t.wall.toFixed(1).padStart(10)} ${t.cpu.toFixed(1).padStart(10)}`);
  }
}
