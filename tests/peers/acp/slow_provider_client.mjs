// A slow OpenAI-compatible provider and the official SDK's client in one
// process, around an ACP agent: argv the mode ("deltas", "cancel" or
// "close"), the store's path, then the agent's program and its arguments.
// The provider is registered in the store, then streams "one", "two",
// "three", each delta only once the client has received the previous one as
// its own update. "cancel" sends session/cancel after the first delta;
// "close" closes the agent's standard input instead. Prints one JSON report:
// the texts of the message chunks, the stop reason, schema refusals, the
// exit code.
import { execFileSync, spawn } from "node:child_process";
import http from "node:http";
import { Readable, Writable } from "node:stream";
import { ClientApp, ndJsonStream } from "@agentclientprotocol/sdk";
import * as z from "./node_modules/@agentclientprotocol/sdk/dist/v1/schema/zod.gen.js";

const [mode, db, ...command] = process.argv.slice(2);
const report = { chunks: [], invalid: [] };
const waiters = [];
const seen = (n) => new Promise((resolve) => {
  const check = () => (report.chunks.length >= n ? resolve() : waiters.push(check));
  check();
});
const chunkOf = (delta, finish) =>
  `data: ${JSON.stringify({ id: "c1", object: "chat.completion.chunk", model: "slow-model",
    choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;

const server = http.createServer(async (req, res) => {
  for await (const _ of req) {}
  res.writeHead(200, { "content-type": "text/event-stream" });
  const texts = ["one", "two", "three"];
  for (let i = 0; i < texts.length; i++) {
    res.write(chunkOf(i === 0 ? { role: "assistant", content: texts[i] } : { content: texts[i] }, null));
    // Past the first delta only when the turn is meant to finish; otherwise
    // the stream stays open until the agent goes away.
    if (mode !== "deltas") return;
    await seen(i + 1);
  }
  res.end(chunkOf({}, "stop") + "data: [DONE]\n\n");
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const base = `http://127.0.0.1:${server.address().port}/v1`;
execFileSync("sqlite3", [db, `DELETE FROM llm_providers; INSERT INTO llm_providers (id, name, kind, endpoint, models, fallback_order) VALUES ('slow', 'slow', 'openai_compat', '${base}', '["slow-model"]', 1);`]);

const child = spawn(command[0], command.slice(1), { stdio: ["pipe", "pipe", "inherit"] });
const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
const app = new ClientApp().onNotification("session/update", (ctx) => {
  const r = z.zSessionNotification.safeParse(ctx.params);
  if (!r.success) report.invalid.push(ctx.params);
  const u = ctx.params.update;
  if (u.sessionUpdate === "agent_message_chunk") report.chunks.push(u.content.text);
  for (const w of waiters.splice(0)) w();
});
await app.connectWith(ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout)), async (cx) => {
  await cx.request("initialize", { protocolVersion: 1, clientCapabilities: {} });
  const s = await cx.request("session/new", { cwd: "/", mcpServers: [] });
  const answer = cx.request("session/prompt", { sessionId: s.sessionId, prompt: [{ type: "text", text: "count" }] });
  if (mode === "cancel") {
    await seen(1);
    await cx.notify("session/cancel", { sessionId: s.sessionId });
  } else if (mode === "close") {
    await seen(1);
    child.stdin.end();
  }
  report.stop = (await answer).stopReason;
});
child.stdin.end();
report.exitCode = await exited;
server.close();
server.closeAllConnections();
console.log(JSON.stringify(report));
