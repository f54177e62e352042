// Writes an AWS event-stream body as Bedrock sends it: one frame per chunk,
// with the usual event headers and the payload {"bytes": base64 of the
// chunk's JSON, "p": padding}. Reads chunk JSON texts, one per line, and
// writes the frames, base64-encoded as a whole, to standard output.
"use strict";
const { EventStreamCodec } = require("@smithy/eventstream-codec");
const { toUtf8, fromUtf8 } = require("@smithy/util-utf8");
const readline = require("readline");

const codec = new EventStreamCodec(toUtf8, fromUtf8);
const frames = [];
readline.createInterface({ input: process.stdin })
  .on("line", (line) => {
    if (line === "") return;
    const payload = JSON.stringify({ bytes: Buffer.from(line, "utf8").toString("base64"), p: "abcdefghij" });
    const message = {
      headers: {
        ":event-type": { type: "string", value: "chunk" },
        ":content-type": { type: "string", value: "application/json" },
        ":message-type": { type: "string", value: "event" },
      },
      body: fromUtf8(payload),
    };
    frames.push(Buffer.from(codec.encode(message)));
  })
  .on("close", () => process.stdout.write(Buffer.concat(frames).toString("base64") + "\n"));
