// Compares the kiv-mcp tool catalogue's texts with the reference tables: a slip
// in a tool name, description, hint or property description fails here instead
// of being frozen in a golden file.
//
// Usage: node check_tool_texts.mjs DUMP_PROGRAM [REFERENCE_DIR]
// REFERENCE_DIR defaults to $KIV_REFERENCE_TEXTS_DIR. When the folder is absent
// the check is skipped (exit 77).
//
// What is read from the Markdown documents of the folder:
//   - catalogue rows "| N | `kiv_x` | readOnly | destructive | ... | "DESCRIPTION" |": the tool at position N has
//     that name, those two hints and that description;
//   - hint rows "| `kiv_x` | readOnly | destructive | idempotent | openWorld |": the tool's four hints;
//   - a tool heading "**`kiv_x`**" followed by 'Description: "..."': the tool's description; the property rows
//     "| `name` | type | constraints | "DESCRIPTION" or - |" after it (up to the next "# " heading) must match a
//     property of that name somewhere in the tool's input schema with that description (or without one for -,
//     unless the row's constraints hand the property over to a schema document of its own, which brings its own
//     description);
//   - domain rows "| N | `kiv_x` | "DESCRIPTION" | `kiv_child`, ... |": the grouped listing's tool N has that name,
//     the description followed by the fixed how-to sentence, those children in that order, no destructive or
//     open-world hint, and the read-only and idempotent hints exactly when every child is read-only;
//   - under the heading of the generic event payload schema: the row '| `description` | "TEXT" (N bytes) |' and
//     the rows "| `name` | N |" of its text properties (maxLength N, described "At most N UTF-8 bytes.").
import { execFileSync } from "node:child_process";
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import path from "node:path";

const [dumpProgram, refArg] = process.argv.slice(2);
if (!dumpProgram) {
  console.error("usage: check_tool_texts.mjs DUMP_PROGRAM [REFERENCE_DIR]");
  process.exit(2);
}
const refDir = refArg || process.env.KIV_REFERENCE_TEXTS_DIR || "";
if (!refDir || !existsSync(refDir) || !statSync(refDir).isDirectory()) {
  console.log(`reference tables not found (folder '${refDir || "unset"}'); skipping the tool text check`);
  process.exit(77);
}
const docs = readdirSync(refDir).filter((f) => f.endsWith(".md")).sort();
if (docs.length === 0) {
  console.log(`no reference documents in '${refDir}'; skipping the tool text check`);
  process.exit(77);
}

const dump = JSON.parse(execFileSync(dumpProgram, { encoding: "utf8", maxBuffer: 1 << 26 }));
// The flat catalogue as it is listed (with the arguments that cut across tools), where the dump has it.
const flat = dump.listings ? dump.listings.local_flat : dump.tools;
const tools = new Map(flat.map((t, i) => [t.name, { ...t, position: i + 1 }]));
const grouped = dump.listings ? dump.listings.local_grouped : [];
const domainChildren = new Map((dump.domains ?? []).map((d) => [d.name, d.children]));
const HOW_TO = " Empty call returns child schemas; then pass child_tool and arguments.";
// Descriptions published on purpose otherwise than the reference tables word them, because the reference
// text no longer says what the tool does: each holds only while the reference still reads as recorded.
const MENDED = new Map([
  ["kiv_operation_recover", {
    reference: "Recover an unknown request only from its correlated committed terminal domain receipt. Never "
      + "re-executes the operation; absence or partial receipts stays unknown. Compile fresh context after recovery.",
    published: "Recover an unknown request only from its correlated committed terminal domain receipt. Never "
      + "re-executes the operation; a request no event carries is settled not committed once no server runs it, "
      + "and partial receipts stay unknown. Compile fresh context after recovery.",
  }],
]);
const describedAs = (name, tool, want) => {
  const mended = MENDED.get(name);
  return tool.description === (mended && mended.reference === want ? mended.published : want);
};
let domainRows = 0;

let checked = 0;
let failed = 0;
const check = (ok, message) => {
  checked += 1;
  if (!ok) {
    failed += 1;
    console.log(`DIFFERS: ${message}`);
  }
};
const hint = (tool, key) => String(tool.annotations[key]);

// Every property schema named `name` anywhere below `schema`.
function propertiesNamed(schema, name, found = []) {
  if (Array.isArray(schema)) {
    for (const s of schema) propertiesNamed(s, name, found);
  } else if (schema && typeof schema === "object") {
    if (schema.properties && typeof schema.properties === "object" && name in schema.properties)
      found.push(schema.properties[name]);
    for (const v of Object.values(schema)) propertiesNamed(v, name, found);
  }
  return found;
}

const cells = (line) => line.split("|").slice(1, -1).map((c) => c.trim());
const untick = (c) => (/^`[^`]*`$/.test(c) ? c.slice(1, -1) : null);
const unquote = (c) => (/^".*"$/.test(c) ? c.slice(1, -1) : null);

const headed = new Set();
for (const doc of docs) {
  const lines = readFileSync(path.join(refDir, doc), "utf8").split("\n");
  let current = null; // the tool whose heading was seen last in this section
  let inPayload = false;
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (line.startsWith("# ")) {
      current = null;
      inPayload = /generic event payload schema/i.test(line);
      continue;
    }
    const heading = line.match(/^\*\*`(kiv_[a-z_]+)`\*\*/);
    if (heading) {
      current = heading[1];
      headed.add(current);
      const tool = tools.get(current);
      check(tool, `tool ${current} is not in the catalogue`);
      for (let j = i + 1; j < Math.min(i + 4, lines.length); j++) {
        const d = lines[j].match(/^Description: "(.*)"$/);
        if (d && tool) check(describedAs(current, tool, d[1]), `${current}: description should read "${d[1]}", got "${tool.description}"`);
      }
      continue;
    }
    if (!line.startsWith("|")) continue;
    const c = cells(line);

    const catalogueRow = c.length === 6 && /^\d+$/.test(c[0]) && untick(c[1])?.startsWith("kiv_") &&
      /^(true|false)$/.test(c[2]) && /^(true|false)$/.test(c[3]) && unquote(c[5]) !== null;
    if (catalogueRow) {
      const name = untick(c[1]);
      const tool = tools.get(name);
      check(tool && tool.position === Number(c[0]), `${name} should be tool ${c[0]} of the catalogue`);
      if (!tool) continue;
      check(hint(tool, "readOnlyHint") === c[2] && hint(tool, "destructiveHint") === c[3],
        `${name}: readOnlyHint/destructiveHint should be ${c[2]}/${c[3]}`);
      check(describedAs(name, tool, unquote(c[5])), `${name}: description should read "${unquote(c[5])}"`);
      continue;
    }
    const children = c.length === 4 ? c[3].split(",").map((n) => untick(n.trim())) : [];
    const domainRow = c.length === 4 && /^\d+$/.test(c[0]) && untick(c[1])?.startsWith("kiv_") &&
      unquote(c[2]) !== null && children.length > 0 && children.every((n) => n?.startsWith("kiv_"));
    if (domainRow) {
      domainRows += 1;
      const name = untick(c[1]);
      const tool = grouped[Number(c[0]) - 1];
      check(tool && tool.name === name, `${name} should be tool ${c[0]} of the grouped listing`);
      if (!tool || tool.name !== name) continue;
      check(tool.description === unquote(c[2]) + HOW_TO, `${name}: description should read "${unquote(c[2])}${HOW_TO}"`);
      check(JSON.stringify(domainChildren.get(name)) === JSON.stringify(children),
        `${name}: children should be ${children.join(", ")}`);
      const reads = children.every((child) => tools.get(child)?.annotations.readOnlyHint === true);
      const a = tool.annotations;
      check(a.readOnlyHint === reads && a.idempotentHint === reads && a.destructiveHint === false &&
            a.openWorldHint === false,
            `${name}: hints should be readOnly/idempotent ${reads}, destructive and openWorld false`);
      continue;
    }
    const hintRow = c.length === 5 && untick(c[0])?.startsWith("kiv_") && c.slice(1).every((v) => /^(true|false)$/.test(v));
    if (hintRow) {
      const name = untick(c[0]);
      const tool = tools.get(name);
      check(tool, `tool ${name} is not in the catalogue`);
      if (!tool) continue;
      const keys = ["readOnlyHint", "destructiveHint", "idempotentHint", "openWorldHint"];
      check(keys.every((k, n) => hint(tool, k) === c[n + 1]), `${name}: hints should be ${c.slice(1).join("/")}`);
      continue;
    }
    if (current && c.length === 4 && untick(c[0]) && (c[3] === "-" || unquote(c[3]) !== null)) {
      const tool = tools.get(current);
      if (!tool || (c[3] === "-" && /\bschema\b/.test(c[2]))) continue;
      const name = untick(c[0]);
      const want = c[3] === "-" ? undefined : unquote(c[3]);
      const found = propertiesNamed(tool.inputSchema, name);
      check(found.some((p) => p.description === want),
        `${current}: property ${name} should ${want === undefined ? "have no description" : `be described "${want}"`}`);
      continue;
    }
    if (inPayload && c.length === 2 && untick(c[0])) {
      const name = untick(c[0]);
      const described = c[1].match(/^"(.*)" \((\d+) bytes\)$/);
      if (name === "description" && described) {
        check(dump.payload_schema.description === described[1], `payload schema description should read "${described[1]}"`);
        check(Buffer.byteLength(described[1]) === Number(described[2]), `payload schema description is not ${described[2]} bytes`);
      } else if (/^\d+$/.test(c[1])) {
        const p = dump.payload_schema.properties[name];
        const n = Number(c[1]);
        check(p && p.maxLength === n && p.description === `At most ${n} UTF-8 bytes.`,
          `payload property ${name} should have maxLength ${n} and the description "At most ${n} UTF-8 bytes."`);
      }
    }
  }
}

for (const name of tools.keys()) check(headed.has(name), `tool ${name} has no heading in the reference tables`);
if (dump.listings && domainRows !== grouped.length) {
  console.log(`expected ${grouped.length} domain rows in the reference tables, found ${domainRows}`);
  process.exit(1);
}
if (checked <= tools.size) {
  console.log(`no reference tool tables found in '${refDir}'`);
  process.exit(1);
}
console.log(`reference tool texts: ${checked} checked, ${failed} differ`);
process.exit(failed === 0 ? 0 : 1);
