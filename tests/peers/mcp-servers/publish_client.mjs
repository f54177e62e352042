// Drives a server's published MCP endpoint with the official TypeScript SDK
// client: argv URL, user, password; stdin a JSON list of {name, arguments}
// calls. Prints one JSON report: the server's identity and capabilities, its
// tools, each call's result (or its error's code and message), and whether
// the session could be ended; or connectError when the handshake failed.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { readFileSync } from "node:fs";

const [url, user, password] = process.argv.slice(2);
const calls = JSON.parse(readFileSync(0, "utf8"));
const authorization = "Basic " + Buffer.from(`${user}:${password}`).toString("base64");
const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: authorization } },
});
const client = new Client({ name: "kestrune-test-peer", version: "1.0.0" });
const report = {};
try {
  await client.connect(transport);
} catch (e) {
  report.connectError = `${e.code} ${e.message}`;
  console.log(JSON.stringify(report));
  process.exit(0);
}
report.serverVersion = client.getServerVersion();
report.capabilities = client.getServerCapabilities();
report.tools = (await client.listTools()).tools;
report.calls = [];
for (const call of calls) {
  try {
    report.calls.push(await client.callTool(call));
  } catch (e) {
    report.calls.push({ error: { code: e.code, message: e.message } });
  }
}
await transport.terminateSession();
report.terminated = transport.sessionId === undefined;
await client.close();
console.log(JSON.stringify(report));
