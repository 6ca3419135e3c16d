// Checks kiv's o200k_base counter against tiktoken (the pinned npm package) on the corpus: every
// document and every sweep record must give the same token ids.
//
// usage: node compare.mjs --tool <kiv_token_count> --root <repository>
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createRequire } from "node:module";
import { generatedTexts, repositoryFiles } from "./corpus.mjs";

const args = Object.fromEntries(
  process.argv.slice(2).reduce((acc, a, i, all) => (a.startsWith("--") ? [...acc, [a.slice(2), all[i + 1]]] : acc), []),
);
if (!args.tool || !args.root) {
  console.error("usage: node compare.mjs --tool <kiv_token_count> --root <repository>");
  process.exit(2);
}

let tiktoken;
try {
  tiktoken = createRequire(import.meta.url)("tiktoken");
} catch {
  console.error("tiktoken is not installed: run `npm ci` in tests/tokenizer (scripts/install-deps.sh does)");
  process.exit(1);
}
const enc = tiktoken.get_encoding("o200k_base");

const dir = mkdtempSync(join(tmpdir(), "kiv-tokenizer-"));
try {
  const { docs, sweep } = generatedTexts();
  const all = [...repositoryFiles(args.root).map((d) => ({ ...d, name: `repo/${d.name}` })), ...docs];
  const expected = new Map();
  const files = [];
  all.forEach((d, i) => {
    const file = join(dir, `doc-${i}.txt`);
    writeFileSync(file, d.text);
    files.push(file);
    expected.set(file, { name: d.name, text: d.text });
  });
  const sweepFile = join(dir, "sweep.txt");
  writeFileSync(sweepFile, sweep.join("\x1e"));
  sweep.forEach((text, i) => expected.set(`${sweepFile}#${i}`, { name: `sweep#${i}`, text }));

  const run = (extra) =>
    execFileSync(args.tool, ["--ids", ...extra], { maxBuffer: 1 << 30, encoding: "utf8" }).trimEnd().split("\n");
  const lines = [...run(files), ...run(["--records", sweepFile])];

  let passed = 0, failed = 0, tokens = 0;
  const seen = new Set();
  for (const line of lines) {
    const tab = line.indexOf("\t");
    const count = Number(line.slice(0, tab));
    const [label, ...ids] = line.slice(tab + 1).split(" ");
    const want = expected.get(label);
    seen.add(label);
    if (!want) {
      console.log(`unexpected output line: ${line.slice(0, 200)}`);
      failed++;
      continue;
    }
    const ref = enc.encode_ordinary(want.text);
    tokens += ref.length;
    const same = count === ref.length && ids.length === ref.length && ids.every((v, k) => Number(v) === ref[k]);
    if (same) {
      passed++;
      continue;
    }
    failed++;
    let k = 0;
    while (k < ref.length && Number(ids[k]) === ref[k]) k++;
    const piece = (id) => JSON.stringify(new TextDecoder().decode(enc.decode_single_token_bytes(id)));
    console.log(`MISMATCH ${want.name}: kiv ${count} tokens, tiktoken ${ref.length}; first difference at token ${k}: ` +
      `kiv ${ids[k] === undefined ? "-" : piece(Number(ids[k]))}, tiktoken ${ref[k] === undefined ? "-" : piece(ref[k])}`);
  }
  for (const label of expected.keys()) {
    if (!seen.has(label)) {
      console.log(`MISSING ${expected.get(label).name}`);
      failed++;
    }
  }
  console.log(`compared ${passed + failed} texts, ${tokens} tokens`);
  console.log(`${passed} passed, ${failed} failed`);
  process.exitCode = failed === 0 ? 0 : 1;
} finally {
  enc.free();
  rmSync(dir, { recursive: true, force: true });
}
