// Encrypts and signs test texts with the vendor's crypto package: reads a
// JSON array of {key, corp, token, timestamp, nonce, text} on standard input
// and prints the same objects with "encrypt" and "signature" added.
import { encrypt, getSignature } from '@wecom/crypto';

let input = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => { input += chunk; });
process.stdin.on('end', () => {
  const cases = JSON.parse(input);
  const out = cases.map((c) => {
    const enc = encrypt(c.key, c.text, c.corp);
    return { ...c, encrypt: enc, signature: getSignature(c.token, c.timestamp, c.nonce, enc) };
  });
  process.stdout.write(JSON.stringify(out));
});
