// Speed of the JavaScript o200k_base counters on the benchmark corpus (repository sources and
// docs plus generated mixed-script text), for comparison with bench/context_tokenizer_bench.
//
// usage: node bench.mjs --root <repository> [--write-corpus <file>]
//   --write-corpus also writes the corpus (texts separated by U+001E) for the C++ benchmark:
//   KIV_TOKENIZER_CORPUS=<file> build/bench/context_tokenizer_bench
import { writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { generatedTexts, repositoryFiles } from "./corpus.mjs";

const argv = process.argv.slice(2);
const opt = (name) => (argv.includes(name) ? argv[argv.indexOf(name) + 1] : undefined);
const root = opt("--root") ?? new URL("../..", import.meta.url).pathname;

export function benchCorpus(rootDir) {
  // The long single-piece texts are left out: the reference merges those in quadratic time.
  return [...repositoryFiles(rootDir).map((d) => d.text), ...generatedTexts().docs.filter((d) => d.name.startsWith("mixed")).map((d) => d.text)];
}

const texts = benchCorpus(root);
if (opt("--write-corpus")) writeFileSync(opt("--write-corpus"), texts.join("\x1e"));
const bytes = texts.reduce((n, t) => n + Buffer.byteLength(t), 0);
const all = texts.join("\n");
let cut = all.slice(0, 400000);
while (Buffer.byteLength(cut) > 400000) cut = cut.slice(0, -1);

const require = createRequire(import.meta.url);
const tiktoken = require("tiktoken").get_encoding("o200k_base");
const gpt = require("gpt-tokenizer/cjs/encoding/o200k_base");
const peers = {
  "tiktoken 1.0.22 (WASM)": (t) => tiktoken.encode_ordinary(t).length,
  "gpt-tokenizer 3.4.0": (t) => gpt.countTokens(t, { disallowedSpecial: new Set() }),
};

function time(fn, minMs = 1500) {
  fn();  // warm up (and load)
  let runs = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  do {
    fn();
    runs++;
    elapsed = Number(process.hrtime.bigint() - start) / 1e6;
  } while (elapsed < minMs);
  return elapsed / runs;
}

console.log(`corpus: ${texts.length} texts, ${(bytes / 1e6).toFixed(3)} MB`);
for (const [name, count] of Object.entries(peers)) {
  let tokens = 0;
  const ms = time(() => {
    tokens = 0;
    for (const t of texts) tokens += count(t);
  });
  const ms400 = time(() => count(cut));
  console.log(`${name}: ${tokens} tokens, ${(bytes / 1e6 / (ms / 1000)).toFixed(2)} MB/s, 400 KB in ${ms400.toFixed(2)} ms`);
}
tiktoken.free();
