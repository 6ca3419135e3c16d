// The workspace tests' S3 server: s3rver on loopback behind this front, which
// s3rver alone is not enough for. The front
//   - verifies the Signature Version 4 signature of every request with the AWS
//     SDK's signer (403 SignatureDoesNotMatch otherwise) and the body against
//     x-amz-content-sha256, and requires the host, date, payload hash, session
//     token and condition headers to be signed;
//   - enforces If-None-Match: * (412) and If-Match (412, or 404 on a missing
//     key) on PUT, deciding and writing one key at a time;
//   - maps virtual-hosted requests ("bkt.localhost:port") to path style;
//   - refuses "Expect" and "Transfer-Encoding" (bodies go whole, with their length);
//   - injects faults set through POST /__front/faults (unsigned): a status with
//     a body (or `bodyBytes` of filler) and headers, or a forwarded reply
//     without its ETag; and counts requests (GET /__front/stats).
// Usage: node --openssl-legacy-provider front.mjs DATA_DIR BUCKET ACCESS_KEY SECRET_KEY
// (s3rver's continuation tokens need the legacy provider on Node 20). Prints
// "listening PORT" once both servers accept connections; ends on stdin's end.
import http from "node:http";
import crypto from "node:crypto";
import S3rver from "s3rver";
import { smithyAuthorization } from "./sigv4_oracle.mjs";

const [directory, bucket, accessKey, secretKey] = process.argv.slice(2);
const s3 = new S3rver({ address: "127.0.0.1", port: 0, silent: true, directory, configureBuckets: [{ name: bucket }] });
const backend = await s3.run();

const stats = { requests: 0, rejected: 0, byMethod: {} };
// Each: {method, key (substring of the path, optional), status, body, bodyBytes, headers, dropEtag, times}.
let faults = [];
// Writes to one key decide and land one at a time.
const keyLocks = new Map();

function withKeyLock(key, work) {
  const before = keyLocks.get(key) ?? Promise.resolve();
  const run = before.then(work, work);
  const tail = run.catch(() => {});
  keyLocks.set(key, tail);
  tail.then(() => {
    if (keyLocks.get(key) === tail) keyLocks.delete(key);
  });
  return run;
}

function reply(res, status, body, headers = {}) {
  res.writeHead(status, { "content-type": "application/xml", "content-length": Buffer.byteLength(body), ...headers });
  res.end(body);
}

function s3Error(res, status, code, message) {
  reply(res, status, `<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>${code}</Code><Message>${message}</Message></Error>\n`);
}

function forward(method, path, headers, body) {
  return new Promise((resolve, reject) => {
    const request = http.request(
      { host: "127.0.0.1", port: backend.port, method, path, headers: { ...headers, host: `127.0.0.1:${backend.port}` } },
      (response) => {
        const chunks = [];
        response.on("data", (c) => chunks.push(c));
        response.on("end", () => resolve({ status: response.statusCode, headers: response.headers, body: Buffer.concat(chunks) }));
        response.on("error", reject);
      },
    );
    request.on("error", reject);
    request.end(body);
  });
}

const AUTH = /^AWS4-HMAC-SHA256 Credential=([^/]+)\/(\d{8})\/([^/]+)\/s3\/aws4_request, SignedHeaders=([a-z0-9;-]+), Signature=[0-9a-f]{64}$/;
const MUST_SIGN = ["host", "x-amz-date", "x-amz-content-sha256"];
const SIGN_WHEN_PRESENT = ["x-amz-security-token", "if-match", "if-none-match", "x-oss-forbid-overwrite"];

// Null when the request is signed as the system must sign it, otherwise why not.
async function signatureProblem(req, body, path, query) {
  const auth = req.headers.authorization ?? "";
  const m = AUTH.exec(auth);
  if (!m) return "malformed Authorization";
  if (m[1] !== accessKey) return "unknown access key";
  const signedNames = m[4].split(";");
  for (const name of MUST_SIGN) if (!signedNames.includes(name)) return `${name} is not signed`;
  for (const name of SIGN_WHEN_PRESENT) if (name in req.headers && !signedNames.includes(name)) return `${name} is not signed`;
  const bodyHash = crypto.createHash("sha256").update(body).digest("hex");
  if (req.headers["x-amz-content-sha256"] !== bodyHash) return "payload hash does not match the body";
  const headers = {};
  for (const name of signedNames) {
    if (!(name in req.headers)) return `signed header ${name} is missing`;
    headers[name] = req.headers[name];
  }
  const expected = await smithyAuthorization({
    method: req.method,
    host: req.headers.host,
    path,
    query,
    headers,
    body,
    region: m[3],
    time: req.headers["x-amz-date"],
    access_key: accessKey,
    secret_key: secretKey,
    session_token: req.headers["x-amz-security-token"],
  });
  return expected === auth ? null : "signature does not match";
}

function takeFault(method, path) {
  const i = faults.findIndex((f) => f.method === method && (!f.key || path.includes(f.key)));
  if (i < 0) return null;
  const fault = faults[i];
  if (--fault.times <= 0) faults.splice(i, 1);
  return fault;
}

async function handle(req, res, body) {
  const url = req.url ?? "/";
  const q = url.indexOf("?");
  const path = q < 0 ? url : url.slice(0, q);
  const query = q < 0 ? "" : url.slice(q + 1);
  if (path === "/__front/faults" && req.method === "POST") {
    faults = faults.concat(JSON.parse(body.toString("utf8")).map((f) => ({ times: 1, ...f })));
    return reply(res, 200, "{}");
  }
  if (path === "/__front/stats") return reply(res, 200, JSON.stringify(stats));
  stats.requests++;
  stats.byMethod[req.method] = (stats.byMethod[req.method] ?? 0) + 1;
  // The system sends whole bodies with their length and never waits for a 100 Continue.
  if ("expect" in req.headers || "transfer-encoding" in req.headers) {
    stats.rejected++;
    return s3Error(res, 400, "InvalidRequest", "expect or transfer-encoding sent");
  }
  const problem = await signatureProblem(req, body, path, query);
  if (problem) {
    stats.rejected++;
    return s3Error(res, 403, "SignatureDoesNotMatch", problem);
  }
  const host = (req.headers.host ?? "").toLowerCase();
  const backendPath = host.startsWith(`${bucket}.`) ? `/${bucket}${path === "/" ? "" : path}` : path;
  const fault = takeFault(req.method, backendPath);
  if (fault?.status) {
    const faultBody = fault.bodyBytes ? Buffer.alloc(fault.bodyBytes, "x") : (fault.body ?? "");
    return reply(res, fault.status, faultBody, fault.headers ?? {});
  }
  const headers = { ...req.headers };
  for (const name of ["authorization", "if-match", "if-none-match", "host"]) delete headers[name];
  const target = backendPath + (query ? `?${query}` : "");
  const send = async () => {
    if (req.method === "PUT" && ("if-match" in req.headers || "if-none-match" in req.headers)) {
      const current = await forward("HEAD", backendPath, {}, undefined);
      const exists = current.status === 200;
      if (req.headers["if-none-match"] === "*" && exists) return { status: 412, headers: {}, body: Buffer.from("") };
      if ("if-match" in req.headers) {
        if (!exists) return { status: 404, headers: {}, body: Buffer.from("") };
        if (current.headers.etag !== req.headers["if-match"]) return { status: 412, headers: {}, body: Buffer.from("") };
      }
    }
    return forward(req.method, target, headers, req.method === "GET" || req.method === "HEAD" ? undefined : body);
  };
  const answer = req.method === "PUT" || req.method === "DELETE" ? await withKeyLock(backendPath, send) : await send();
  const out = { ...answer.headers };
  if (fault?.dropEtag) delete out.etag;
  res.writeHead(answer.status, out);
  res.end(answer.body);
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", () => {
    handle(req, res, Buffer.concat(chunks)).catch((e) => {
      if (!res.headersSent) s3Error(res, 500, "InternalError", String(e?.message ?? e));
    });
  });
});
server.keepAliveTimeout = 30000;
server.listen(0, "127.0.0.1", () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
process.stdin.resume();
process.stdin.on("end", () => {
  server.close();
  s3.close().finally(() => process.exit(0));
});
