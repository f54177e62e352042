// Reads lines "<cron expression>\t<instant in ms since the epoch>" and
// prints, for each, the next fire time in ms since the epoch, "none", or
// "error: <message>". Six-field expressions, UTC, both day fields must match.
"use strict";
const { Cron } = require("croner");
const readline = require("readline");

const lines = readline.createInterface({ input: process.stdin });
const out = [];
lines.on("line", (line) => {
  if (line === "") return;
  const [expr, after] = line.split("\t");
  try {
    const job = new Cron(expr, { utcOffset: 0, legacyMode: false, paused: true });
    const next = job.nextRun(new Date(Number(after)));
    out.push(next === null ? "none" : String(next.getTime()));
  } catch (e) {
    out.push("error: " + e.message);
  }
});
lines.on("close", () => process.stdout.write(out.join("\n") + "\n"));
