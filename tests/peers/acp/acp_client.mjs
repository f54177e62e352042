// Drives an ACP agent process with the official SDK's client: argv the
// agent's program and its arguments. Two scenarios in one agent:
//   * prompts "hi" then "again" on session A (with tool-call updates when
//     the agent's script asks for tools);
//   * with --cancel: prompts on two sessions at once, each cancelled once
//     its first tool_call update has arrived.
// Prints one JSON report: the initialize and session/new answers, every
// update by session, the stop reasons, any message the SDK's own schema
// refuses, whether every stdout line parsed alone, and the exit code.
import { spawn } from "node:child_process";
import { Writable } from "node:stream";
import { ClientApp, ndJsonStream } from "@agentclientprotocol/sdk";
import * as z from "./node_modules/@agentclientprotocol/sdk/dist/v1/schema/zod.gen.js";

const args = process.argv.slice(2);
const cancelMode = args[0] === "--cancel";
const command = cancelMode ? args.slice(1) : args;
const child = spawn(command[0], command.slice(1), { stdio: ["pipe", "pipe", "inherit"] });

const report = { updates: {}, stops: {}, invalid: [], linesParse: true };
let pending = "";
const input = new ReadableStream({
  start(controller) {
    child.stdout.on("data", (chunk) => {
      pending += chunk.toString("utf8");
      let nl;
      while ((nl = pending.indexOf("\n")) >= 0) {
        const line = pending.slice(0, nl);
        pending = pending.slice(nl + 1);
        try {
          JSON.parse(line);
        } catch {
          report.linesParse = false;
        }
      }
      // The SDK stops reading once the work is done; later bytes are only checked.
      try {
        controller.enqueue(new Uint8Array(chunk));
      } catch {}
    });
    child.stdout.on("end", () => {
      try {
        controller.close();
      } catch {}
    });
  },
});
const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));

const check = (what, zod, value) => {
  const r = zod.safeParse(value);
  if (!r.success) report.invalid.push({ what, value, issues: r.error.issues.map((i) => i.message) });
};

const waiters = [];
const app = new ClientApp().onNotification("session/update", (ctx) => {
  const n = ctx.params;
  check("session/update", z.zSessionNotification, n);
  (report.updates[n.sessionId] ??= []).push(n.update);
  for (const w of waiters.splice(0)) w();
});
const until = async (pred) => {
  while (!pred()) await new Promise((resolve) => waiters.push(resolve));
};

await app.connectWith(ndJsonStream(Writable.toWeb(child.stdin), input), async (cx) => {
  report.initialize = await cx.request("initialize", { protocolVersion: 1, clientCapabilities: {} });
  check("initialize", z.zInitializeResponse, report.initialize);
  const a = await cx.request("session/new", { cwd: "/", mcpServers: [] });
  const b = await cx.request("session/new", { cwd: "/", mcpServers: [] });
  check("session/new", z.zNewSessionResponse, a);
  report.sessions = [a.sessionId, b.sessionId];
  const prompt = async (sessionId, text) => {
    const r = await cx.request("session/prompt", { sessionId, prompt: [{ type: "text", text }] });
    check("session/prompt", z.zPromptResponse, r);
    (report.stops[sessionId] ??= []).push(r.stopReason);
  };
  if (!cancelMode) {
    await prompt(a.sessionId, "hi");
    await prompt(a.sessionId, "again");
    return;
  }
  const started = (sid) => (report.updates[sid] ?? []).some((u) => u.sessionUpdate === "tool_call");
  const both = [prompt(a.sessionId, "wait"), prompt(b.sessionId, "wait")];
  await until(() => started(a.sessionId) && started(b.sessionId));
  await cx.notify("session/cancel", { sessionId: a.sessionId });
  await cx.notify("session/cancel", { sessionId: b.sessionId });
  await Promise.all(both);
});
child.stdin.end();
report.exitCode = await exited;
console.log(JSON.stringify(report));
