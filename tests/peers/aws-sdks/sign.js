// Signs requests with AWS Signature Version 4 as the AWS SDKs do, for the
// Bedrock adapter's tests. Reads one JSON object per line:
//   {"method","host","path","body","region","access_key_id","secret_access_key",
//    "session_token" (optional),"time" (ISO 8601)}
// and prints, per line, {"authorization","amz_date"}. The request carries
// content-type application/json and host; the payload checksum header is off.
"use strict";
const { SignatureV4 } = require("@smithy/signature-v4");
const { Hash } = require("@smithy/hash-node");
const readline = require("readline");

async function sign(input) {
  const credentials = { accessKeyId: input.access_key_id, secretAccessKey: input.secret_access_key };
  if (input.session_token !== undefined) credentials.sessionToken = input.session_token;
  const signer = new SignatureV4({
    service: "bedrock",
    region: input.region,
    credentials,
    sha256: Hash.bind(null, "sha256"),
    applyChecksum: false,
    uriEscapePath: true,
  });
  const request = {
    method: input.method,
    protocol: "https:",
    hostname: input.host,
    path: input.path,
    query: {},
    headers: { "content-type": "application/json", host: input.host },
    body: input.body,
  };
  const signed = await signer.sign(request, { signingDate: new Date(input.time) });
  return { authorization: signed.headers["authorization"], amz_date: signed.headers["x-amz-date"] };
}

const lines = [];
readline.createInterface({ input: process.stdin })
  .on("line", (line) => { if (line !== "") lines.push(JSON.parse(line)); })
  .on("close", async () => {
    const out = [];
    for (const input of lines) out.push(JSON.stringify(await sign(input)));
    process.stdout.write(out.join("\n") + "\n");
  });
