// Reads a server-sent-event stream on standard input and prints one JSON
// line per event: {"event": ..., "data": ..., "id": ...}.
import { createParser } from 'eventsource-parser';

const parser = createParser({
  onEvent(event) {
    process.stdout.write(JSON.stringify({ event: event.event ?? null, data: event.data, id: event.id ?? null }) + '\n');
  },
});
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => parser.feed(chunk));
