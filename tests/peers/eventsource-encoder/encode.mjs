// Reads a JSON array of chunks ({event, data, id}, {comment}, {retry}) from
// standard input and writes them as one event stream.
import { encode } from 'eventsource-encoder';

let input = '';
process.stdin.setEncoding('utf8');
for await (const piece of process.stdin) input += piece;
const chunks = JSON.parse(input);
process.stdout.write(chunks.map((c) => encode(c)).join(''));
