// Reads [{"doc": <JSON>, "expr": "<JSONPath>"}, ...] on standard input and
// writes, per case, {"paths": [<normalized paths>]} or {"error": "<text>"}
// (the reference rejected the expression).
import { paths } from 'jsonpath-rfc9535';

let input = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (d) => { input += d; });
process.stdin.on('end', () => {
  const out = JSON.parse(input).map((c) => {
    try {
      return { paths: paths(c.doc, c.expr) };
    } catch (e) {
      // ASCII only: the message may quote a lone surrogate.
      return { error: String(e && e.message ? e.message : e).replace(/[^\x20-\x7e]/g, '?') };
    }
  });
  process.stdout.write(JSON.stringify(out));
});
