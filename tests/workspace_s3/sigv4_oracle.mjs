// Signature Version 4 as the AWS SDK's own signer computes it: the oracle the
// workspace's signer is checked against, and the check the test front applies
// to every request it receives.
import { SignatureV4 } from "@smithy/signature-v4";
import { Hash } from "@smithy/hash-node";

const Sha256 = Hash.bind(null, "sha256");

// "20130524T000000Z" as a Date.
export function parseRequestTime(text) {
  const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(text ?? "");
  if (!m) return null;
  return new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]));
}

// Byte-wise percent decoding, as the system under test decodes a path before signing it.
export function percentDecode(text) {
  const raw = Buffer.from(text, "utf8");
  const bytes = [];
  for (let i = 0; i < raw.length; i++) {
    const digits = raw.subarray(i + 1, i + 3).toString("latin1");
    if (raw[i] === 0x25 && /^[0-9a-fA-F]{2}$/.test(digits)) {
      bytes.push(parseInt(digits, 16));
      i += 2;
    } else {
      bytes.push(raw[i]);
    }
  }
  return Buffer.from(bytes).toString("utf8");
}

// "a=1&b=%2B" as smithy's query object (values decoded; repeated names become arrays).
export function parseQuery(query) {
  const out = {};
  for (const piece of (query ?? "").split("&")) {
    if (!piece) continue;
    const eq = piece.indexOf("=");
    const name = percentDecode(eq < 0 ? piece : piece.slice(0, eq));
    const value = eq < 0 ? "" : percentDecode(piece.slice(eq + 1));
    if (name in out) out[name] = [].concat(out[name], value);
    else out[name] = value;
  }
  return out;
}

// The Authorization value smithy gives the request.
// request: {method, host, path (as sent), query (as sent), headers {name: value}, region, time,
//           access_key, secret_key, session_token}
export async function smithyAuthorization(request) {
  const signer = new SignatureV4({
    credentials: {
      accessKeyId: request.access_key,
      secretAccessKey: request.secret_key,
      sessionToken: request.session_token || undefined,
    },
    region: request.region,
    service: "s3",
    sha256: Sha256,
    // Given the decoded path, smithy's own single encoding (keeping "/") is the canonical URI.
    uriEscapePath: true,
    applyChecksum: false,
  });
  const headers = {};
  for (const [name, value] of Object.entries(request.headers)) headers[name.toLowerCase()] = value;
  const signed = await signer.sign(
    {
      method: request.method,
      protocol: "http:",
      hostname: request.host,
      path: percentDecode(request.path),
      query: parseQuery(request.query),
      headers,
      body: request.body ?? "",
    },
    { signingDate: parseRequestTime(request.time) },
  );
  return signed.headers.authorization;
}
