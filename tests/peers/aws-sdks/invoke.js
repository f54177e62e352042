// Reads one streamed Bedrock reply with the AWS SDK's Bedrock runtime client
// pointed at a test server, and prints the text of the chunks it decoded and
// the last stop reason, as one JSON line: {"text","stop","chunks"}.
// Usage: node invoke.js <endpoint URL> <model id>
"use strict";
const { BedrockRuntimeClient, InvokeModelWithResponseStreamCommand } = require("@aws-sdk/client-bedrock-runtime");
const { NodeHttpHandler } = require("@smithy/node-http-handler");

async function main(endpoint, modelId) {
  const client = new BedrockRuntimeClient({
    region: "us-east-1",
    endpoint,
    credentials: { accessKeyId: "AKIDEXAMPLE", secretAccessKey: "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY" },
    maxAttempts: 1,
    // The test server speaks HTTP/1.1.
    requestHandler: new NodeHttpHandler(),
  });
  const response = await client.send(new InvokeModelWithResponseStreamCommand({
    modelId,
    contentType: "application/json",
    body: JSON.stringify({ anthropic_version: "bedrock-2023-05-31", max_tokens: 64, messages: [{ role: "user", content: "hi" }] }),
  }));
  let text = "";
  let stop = null;
  let chunks = 0;
  for await (const event of response.body) {
    if (!event.chunk) continue;
    chunks += 1;
    const chunk = JSON.parse(Buffer.from(event.chunk.bytes).toString("utf8"));
    if (chunk.type === "content_block_delta" && chunk.delta && chunk.delta.type === "text_delta") text += chunk.delta.text;
    if (typeof chunk.generation === "string") text += chunk.generation;
    if (chunk.delta && chunk.delta.stop_reason) stop = chunk.delta.stop_reason;
    if (chunk.stop_reason) stop = chunk.stop_reason;
  }
  return { text, stop, chunks };
}

main(process.argv[2], process.argv[3])
  .then((r) => process.stdout.write(JSON.stringify(r) + "\n"))
  .catch((e) => {
    process.stderr.write(String(e && e.stack ? e.stack : e) + "\n");
    process.exit(1);
  });
