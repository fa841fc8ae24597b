// Independent ML-KEM-768 answers for the tests, from @noble/post-quantum.
// Usage: node mlkem_oracle.mjs <node_modules folder> < cases.json
// Each case {seed, coins, open: [ciphertext...]} (hex) gives the key pair
// from the seed, an encapsulation to it with the coins, and the secrets the
// secret key opens the listed ciphertexts to:
// {publicKey, secretKey, cipherText, sharedSecret, opened: [...]}.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const modules = process.argv[2];
const { ml_kem768 } = await import(
  pathToFileURL(join(modules, '@noble/post-quantum/ml-kem.js')).href
);

const hex = (bytes) => Buffer.from(bytes).toString('hex');
const bytes = (text) => new Uint8Array(Buffer.from(text, 'hex'));

const cases = JSON.parse(readFileSync(0, 'utf8'));
const answers = cases.map((c) => {
  const { publicKey, secretKey } = ml_kem768.keygen(bytes(c.seed));
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(publicKey, bytes(c.coins));
  const opened = (c.open ?? []).map((ct) => hex(ml_kem768.decapsulate(bytes(ct), secretKey)));
  return {
    publicKey: hex(publicKey),
    secretKey: hex(secretKey),
    cipherText: hex(cipherText),
    sharedSecret: hex(sharedSecret),
    opened,
  };
});
process.stdout.write(JSON.stringify(answers));
