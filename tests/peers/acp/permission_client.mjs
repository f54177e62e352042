// Drives an ACP agent process with the official SDK's client and answers its
// permission requests: argv "allow" or "reject", then the agent's program
// and its arguments. One session, one prompt. Prints one JSON report: the
// permission requests received, every update, the stop reason, any message
// the SDK's own schema refuses, and the exit code.
import { spawn } from "node:child_process";
import { Readable, Writable } from "node:stream";
import { ClientApp, ndJsonStream } from "@agentclientprotocol/sdk";
import * as z from "./node_modules/@agentclientprotocol/sdk/dist/v1/schema/zod.gen.js";

const [answer, ...command] = process.argv.slice(2);
const child = spawn(command[0], command.slice(1), { stdio: ["pipe", "pipe", "inherit"] });
const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));

const report = { permissions: [], updates: [], invalid: [] };
const check = (what, zod, value) => {
  const r = zod.safeParse(value);
  if (!r.success) report.invalid.push({ what, value, issues: r.error.issues.map((i) => i.message) });
};

const app = new ClientApp()
  .onNotification("session/update", (ctx) => {
    check("session/update", z.zSessionNotification, ctx.params);
    report.updates.push(ctx.params.update);
  })
  .onRequest("session/request_permission", (ctx) => {
    check("session/request_permission", z.zRequestPermissionRequest, ctx.params);
    report.permissions.push(ctx.params);
    return { outcome: { outcome: "selected", optionId: answer === "allow" ? "allow-once" : "reject-once" } };
  });

await app.connectWith(ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout)), async (cx) => {
  await cx.request("initialize", { protocolVersion: 1, clientCapabilities: {} });
  const s = await cx.request("session/new", { cwd: "/", mcpServers: [] });
  const r = await cx.request("session/prompt", { sessionId: s.sessionId, prompt: [{ type: "text", text: "mark it" }] });
  report.stop = r.stopReason;
});
child.stdin.end();
report.exitCode = await exited;
console.log(JSON.stringify(report));
