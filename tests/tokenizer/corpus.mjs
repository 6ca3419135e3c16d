// The texts on which the C++ counter is checked against tiktoken and benchmarked: the repository's
// own sources and docs plus generated text (many scripts, emoji, combining marks, mixed line ends,
// long runs of spaces and digits, contractions, a sweep over the code points). Deterministic.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";

const skipDirs = new Set([".git", ".deps", "build", "node_modules"]);
const textExt = /\.(cpp|hpp|h|c|cmake|txt|md|sh|mjs|js|json|yml|yaml|toml)$|^(CMakeLists\.txt|run|\.gitignore|\.clang-format)$/;

// Repository files that are valid UTF-8 text: [{name, text}].
export function repositoryFiles(root) {
  const out = [];
  const strict = new TextDecoder("utf-8", { fatal: true });
  const walk = (dir) => {
    for (const entry of readdirSync(dir).sort()) {
      const path = join(dir, entry);
      const st = statSync(path);
      if (st.isDirectory()) {
        if (!skipDirs.has(entry)) walk(path);
      } else if (textExt.test(entry) && st.size < 4 << 20) {
        try {
          out.push({ name: relative(root, path), text: strict.decode(readFileSync(path)) });
        } catch {
          // not UTF-8: the reference cannot take it
        }
      }
    }
  };
  walk(root);
  return out;
}

function rng(seed) {
  let s = seed >>> 0;
  return () => {
    s ^= s << 13; s >>>= 0;
    s ^= s >>> 17;
    s ^= s << 5; s >>>= 0;
    return s / 4294967296;
  };
}

const words = [
  "hello", "World", "token", "budget", "the", "THE", "don't", "We'RE", "they'll", "it'S", "you'VE", "I'm", "she'd",
  "o'neil", "x'ſa", "dogſ", "rock'n'roll", "camelCase", "HTTPServer", "iPhone", "McDonald", "ÉCOLE", "naïve",
  "über", "Straße", "ǅemal", "ǈubljana", "ʰʲ", "ﬁnance", "résumé", "Привет", "мир", "ΑΘΗΝΑ", "λόγος", "مرحبا",
  "بالعالم", "שלום", "नमस्ते", "दुनिया", "สวัสดี", "你好", "世界", "日本語のテキスト", "カタカナ", "한국어",
  "ㄱㄴㄷ", "ქართული", "Ցրտ", "ꙮ", "𝔘𝔫𝔦𝔠𝔬𝔡𝔢", "𝟙𝟚𝟛", "١٢٣٤٥", "१२३", "１２３４", "Ⅻ", "½", "²³", "٣٫١٤",
  "e\u0301", "a\u0308\u0323", "\u0301\u0302x", "Z\u0351\u0352\u0353", "🙂", "👍🏽", "👨‍👩‍👧‍👦", "🇩🇪🇫🇷", "❤️", "©®™",
  "$100", "3.14159", "1,000,000", "0xDEADBEEF", "v1.2.3", "@user", "#tag", "//comment", "/* c */", "<|endoftext|>",
  "<|endofprompt|>", "...", "!!!", "?!", "—", "–", "«quote»", "“smart”", "‘single’", "(parens)", "[x]", "{y}",
  "a/b/c", "C:\\path", "snake_case", "kebab-case", "__init__", "\u00a0", "\u200b", "\u2009", "\ufeff", "\u3000",
];
const spaces = [" ", " ", " ", "  ", "\t", "\n", "\r\n", "\r", "\n\n", " \n ", "\u2028", "\u0085", "\u00a0", "\u3000", "   \n", "\t\n\t", "\v", "\f"];

function mixedText(seed, size) {
  const r = rng(seed);
  let s = "";
  while (s.length < size) {
    const x = r();
    if (x < 0.02) s += " ".repeat(1 + Math.floor(r() * 300));
    else if (x < 0.03) s += Array.from({ length: 1 + Math.floor(r() * 200) }, () => Math.floor(r() * 10)).join("");
    else if (x < 0.035) s += "\r\n".repeat(1 + Math.floor(r() * 5)) + " ".repeat(Math.floor(r() * 4));
    else if (x < 0.04) s += String.fromCodePoint(0x4e00 + Math.floor(r() * 20000)).repeat(1 + Math.floor(r() * 50));
    s += words[Math.floor(r() * words.length)];
    s += r() < 0.25 ? spaces[Math.floor(r() * spaces.length)] : r() < 0.5 ? " " : "";
  }
  return s;
}

// Every code point below the end of CJK Extension H, plus samples from the planes above, each in
// a few contexts that exercise the split pattern (inside words, as prefix, with a contraction,
// after digits, before line breaks). Returned as a list of records.
function codePointSweep() {
  const records = [];
  const cps = [];
  // Large blocks of one class (CJK ideographs, Hangul syllables, private use) are sampled.
  const sampled = [[0x3400, 0x4dbf], [0x4e00, 0x9fff], [0xac00, 0xd7a3], [0xe000, 0xf8ff], [0x20000, 0x323af]];
  for (let cp = 0; cp < 0x323b0; cp++) {
    if ((cp >= 0xd800 && cp <= 0xdfff) || cp === 0x1e) continue;  // U+001E separates the records
    if (sampled.some(([a, b]) => cp >= a && cp <= b) && cp % 61 !== 0) continue;
    cps.push(cp);
  }
  for (let cp = 0xe0000; cp < 0xe0200; cp++) cps.push(cp);
  for (let cp = 0xf0000; cp < 0x110000; cp += 4099) cps.push(cp);
  for (let i = 0; i < cps.length; i += 48) {
    let s = "";
    for (const cp of cps.slice(i, i + 48)) {
      const c = String.fromCodePoint(cp);
      s += `a${c}b ${c}'s ${c}A${c}x 7${c}7 .${c}${c}\n`;
    }
    records.push(s);
  }
  return records;
}

// Generated documents: [{name, text}] and the sweep records.
export function generatedTexts() {
  const docs = [];
  for (let i = 0; i < 12; i++) docs.push({ name: `mixed-${i}`, text: mixedText(1000 + i, 2000 + i * 6000) });
  // Long single pieces; the reference merges them in quadratic time, so they stay moderate here.
  docs.push({ name: "long-letters", text: "a".repeat(20000) });
  docs.push({ name: "long-random-letters", text: Array.from({ length: 15000 }, (_, k) => "abcdefghij"[(k * 7919) % 10]).join("") });
  docs.push({ name: "long-cjk", text: "的".repeat(6000) });
  docs.push({ name: "long-spaces", text: " ".repeat(10000) + "x" + " ".repeat(10000) });
  docs.push({ name: "long-digits", text: "1234567890".repeat(10000) });
  docs.push({ name: "long-punct", text: "=-".repeat(4000) + "\n" });
  docs.push({ name: "long-newlines", text: "\r\n".repeat(2000) + "\n \n".repeat(2000) });
  // Long single pieces drawn from few characters, on which the linear merge backs off and retries
  // most; the reference is quadratic on them, so they stay moderate too.
  const hostile = [
    ["random-letters", "abcdefghijklmnopqrstuvwxyz", 12000],
    ["two-letters", "ab", 12000],
    ["runs-of-a", "aaaab", 12000],
    ["three-vowels", "aei", 12000],
    ["capitals", "ABERS", 12000],
    ["accented", "éaün", 6000],
    ["cjk-random", "的一是了我不人在他有这", 4000],
    ["cjk-runs", "的的的的一", 4000],
    ["punctuation", "=-*/", 12000],
    ["spaces-and-tabs", "     \t", 12000],
  ];
  const r = rng(4242);
  for (const [name, alphabet, length] of hostile) {
    const chars = Array.from(alphabet);
    docs.push({ name: `hostile-${name}`, text: Array.from({ length }, () => chars[Math.floor(r() * chars.length)]).join("") });
  }
  return { docs, sweep: codePointSweep() };
}
