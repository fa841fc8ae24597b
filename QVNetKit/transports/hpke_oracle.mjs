// The HPKE receiver the sender's tests check against: @hpke/core with the
// pure-JavaScript X25519 KEM and ChaCha20-Poly1305 of its companion packages,
// so that no byte of its answer comes from the libraries the sender uses.
//
//   node hpke_oracle.mjs <node_modules folder>  < requests.json
//
// stdin: a JSON array of requests; stdout: a JSON array of answers, in order.
//   {"op": "generate"}                        -> {"priv": hex, "pub": hex}
//   {"op": "derive", "ikm": hex}              -> {"priv": hex, "pub": hex}
//   {"op": "open", "aead": 1 | 3, "priv": hex, "enc": hex, "info": hex,
//    "messages": [{"aad": hex, "ct": hex}, ...]}
//                                             -> {"opened": [hex | null, ...]}
// The messages of one "open" are opened in order by one recipient context;
// null marks one that failed to open. A request that cannot be served
// answers {"error": text}.
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const modules = process.argv[2];
const load = (name) => import(pathToFileURL(join(modules, name, "esm", "mod.js")).href);
const { Aes128Gcm, CipherSuite, HkdfSha256 } = await load("@hpke/core");
const { DhkemX25519HkdfSha256 } = await load("@hpke/dhkem-x25519");
const { Chacha20Poly1305 } = await load("@hpke/chacha20poly1305");

const fromHex = (text) => Uint8Array.from(Buffer.from(text ?? "", "hex"));
const toHex = (buffer) => Buffer.from(buffer).toString("hex");

function suiteFor(aead) {
    return new CipherSuite({
        kem: new DhkemX25519HkdfSha256(),
        kdf: new HkdfSha256(),
        aead: aead === 3 ? new Chacha20Poly1305() : new Aes128Gcm(),
    });
}

async function keyPairAnswer(kem, pair) {
    return {
        priv: toHex(await kem.serializePrivateKey(pair.privateKey)),
        pub: toHex(await kem.serializePublicKey(pair.publicKey)),
    };
}

async function serve(request) {
    switch (request.op) {
        case "generate": {
            const kem = new DhkemX25519HkdfSha256();
            return keyPairAnswer(kem, await kem.generateKeyPair());
        }
        case "derive": {
            const kem = new DhkemX25519HkdfSha256();
            return keyPairAnswer(kem, await kem.deriveKeyPair(fromHex(request.ikm)));
        }
        case "open": {
            if (request.aead !== 1 && request.aead !== 3) return { error: "unknown aead" };
            const suite = suiteFor(request.aead);
            const recipient = await suite.createRecipientContext({
                recipientKey: await suite.kem.deserializePrivateKey(fromHex(request.priv)),
                enc: fromHex(request.enc),
                info: fromHex(request.info),
            });
            const opened = [];
            for (const message of request.messages) {
                try {
                    opened.push(toHex(await recipient.open(fromHex(message.ct), fromHex(message.aad))));
                } catch {
                    opened.push(null);
                }
            }
            return { opened };
        }
        default:
            return { error: "unknown op" };
    }
}

const chunks = [];
for await (const chunk of process.stdin) chunks.push(chunk);
const answers = [];
for (const request of JSON.parse(Buffer.concat(chunks).toString("utf8"))) {
    try {
        answers.push(await serve(request));
    } catch (error) {
        answers.push({ error: String(error?.message ?? error) });
    }
}
process.stdout.write(JSON.stringify(answers));
