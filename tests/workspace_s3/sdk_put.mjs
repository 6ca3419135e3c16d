// The publish benchmark's yardstick: the AWS SDK's S3 client putting the same
// objects a publish of N files writes (a 4 KiB content object and a small
// pointer per file), IN_FLIGHT at a time. Prints the elapsed milliseconds.
// Usage: node sdk_put.mjs ENDPOINT BUCKET PREFIX FILES IN_FLIGHT ACCESS_KEY SECRET_KEY
import { S3Client, PutObjectCommand } from "@aws-sdk/client-s3";

const [endpoint, bucket, prefix, files, inFlight, accessKeyId, secretAccessKey] = process.argv.slice(2);
const client = new S3Client({
  endpoint,
  region: "us-east-1",
  forcePathStyle: true,
  credentials: { accessKeyId, secretAccessKey },
  requestChecksumCalculation: "WHEN_REQUIRED",
  responseChecksumValidation: "WHEN_REQUIRED",
});
const content = Buffer.alloc(4096, "x");
const pointer = Buffer.from(JSON.stringify({ schema: 1, path: "notes/file.md", sha256: "0".repeat(64), size: 4096 }, null, 2));
const jobs = [];
for (let i = 0; i < Number(files); i++) {
  jobs.push({ key: `${prefix}/projects/k/files/notes%2F${i}.md/${"0".repeat(63)}${i % 10}`, body: content });
  jobs.push({ key: `${prefix}/projects/k/files/notes%2F${i}.md/current.json`, body: pointer });
}
let next = 0;
const started = process.hrtime.bigint();
async function worker() {
  while (next < jobs.length) {
    const job = jobs[next++];
    await client.send(new PutObjectCommand({ Bucket: bucket, Key: job.key, Body: job.body }));
  }
}
await Promise.all(Array.from({ length: Number(inFlight) }, worker));
const elapsed = Number(process.hrtime.bigint() - started) / 1e6;
process.stdout.write(`${elapsed.toFixed(1)}\n`);
