// Reads one streamed reply through an official SDK pointed at a test server
// and prints what a client accumulates from it, as one JSON line:
//   {"text": "...", "calls": [{"id", "name", "arguments"}], "finish": "..."}
// Usage: node read_stream.js anthropic|gemini <base URL>
"use strict";

async function anthropic(baseURL) {
  const Anthropic = require("@anthropic-ai/sdk").default;
  const client = new Anthropic({ apiKey: "test-key", baseURL, maxRetries: 0 });
  const stream = await client.messages.create({
    model: "claude-test",
    max_tokens: 64,
    messages: [{ role: "user", content: "hi" }],
    stream: true,
  });
  let text = "";
  let finish = null;
  const blocks = new Map();
  for await (const event of stream) {
    if (event.type === "content_block_start" && event.content_block.type === "tool_use") {
      blocks.set(event.index, { id: event.content_block.id, name: event.content_block.name, arguments: "" });
    } else if (event.type === "content_block_delta") {
      if (event.delta.type === "text_delta") text += event.delta.text;
      if (event.delta.type === "input_json_delta" && blocks.has(event.index)) {
        blocks.get(event.index).arguments += event.delta.partial_json;
      }
    } else if (event.type === "message_delta" && event.delta.stop_reason) {
      finish = event.delta.stop_reason;
    }
  }
  const calls = [...blocks.entries()].sort((a, b) => a[0] - b[0]).map(([, c]) => c);
  return { text, calls, finish };
}

async function gemini(baseUrl) {
  const { GoogleGenAI } = require("@google/genai");
  const ai = new GoogleGenAI({ apiKey: "test-key", httpOptions: { baseUrl } });
  const stream = await ai.models.generateContentStream({ model: "gemini-test", contents: "hi" });
  let text = "";
  let finish = null;
  const calls = [];
  for await (const chunk of stream) {
    for (const candidate of chunk.candidates ?? []) {
      for (const part of candidate.content?.parts ?? []) {
        if (typeof part.text === "string") {
          text += part.text;
        } else if (part.functionCall) {
          const name = part.functionCall.name;
          calls.push({ id: "call_" + name, name, arguments: JSON.stringify(part.functionCall.args) });
        }
      }
      if (candidate.finishReason) finish = candidate.finishReason;
    }
  }
  return { text, calls, finish };
}

const [kind, base] = process.argv.slice(2);
(kind === "anthropic" ? anthropic(base) : gemini(base))
  .then((result) => process.stdout.write(JSON.stringify(result) + "\n"))
  .catch((e) => {
    process.stderr.write(String(e && e.stack ? e.stack : e) + "\n");
    process.exit(1);
  });
