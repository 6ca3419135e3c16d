// Compares the kiv-mcp tool catalogue's texts with the reference tool texts
// (reference/kiv_mcp_tool_texts.json beside this script): a slip in a tool name,
// description, hint or property description fails here instead of being frozen in
// a golden file taken from the program's own output.
//
// Usage: node check_tool_texts.mjs DUMP_PROGRAM [REFERENCE_FILE]
//
// What the reference holds:
//   - catalogue: the tool at each position of the flat listing, its name, its readOnly and destructive hints and
//     its description;
//   - hints: a tool's four hints;
//   - tools: every tool of the catalogue with its description, and properties, each of which must match a
//     property of that name somewhere in the tool's input schema with that description (none, for null);
//   - domains: the grouped listing's tool at each position, its name, its description (followed by the fixed
//     how-to sentence) and its children in that order; it has no destructive or open-world hint, and the
//     read-only and idempotent hints exactly when every child is read-only;
//   - payload_schema: the generic event payload schema's description with its length in bytes, and its text
//     properties with their maxLength N (each described "At most N UTF-8 bytes.").
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const [dumpProgram, referenceArg] = process.argv.slice(2);
if (!dumpProgram) {
  console.error("usage: check_tool_texts.mjs DUMP_PROGRAM [REFERENCE_FILE]");
  process.exit(2);
}
const referenceFile =
  referenceArg || path.join(path.dirname(fileURLToPath(import.meta.url)), "reference", "kiv_mcp_tool_texts.json");
const reference = JSON.parse(readFileSync(referenceFile, "utf8"));

const dump = JSON.parse(execFileSync(dumpProgram, { encoding: "utf8", maxBuffer: 1 << 26 }));
// The flat catalogue as it is listed (with the arguments that cut across tools), where the dump has it.
const flat = dump.listings ? dump.listings.local_flat : dump.tools;
const tools = new Map(flat.map((t, i) => [t.name, { ...t, position: i + 1 }]));
const grouped = dump.listings ? dump.listings.local_grouped : [];
const domainChildren = new Map((dump.domains ?? []).map((d) => [d.name, d.children]));
const HOW_TO = " Empty call returns child schemas; then pass child_tool and arguments.";
// Descriptions published on purpose otherwise than the reference texts word them, because the reference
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

let checked = 0;
let failed = 0;
const check = (ok, message) => {
  checked += 1;
  if (!ok) {
    failed += 1;
    console.log(`DIFFERS: ${message}`);
  }
};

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

for (const row of reference.catalogue) {
  const tool = tools.get(row.name);
  check(tool && tool.position === row.position, `${row.name} should be tool ${row.position} of the catalogue`);
  if (!tool) continue;
  check(tool.annotations.readOnlyHint === row.readOnlyHint && tool.annotations.destructiveHint === row.destructiveHint,
    `${row.name}: readOnlyHint/destructiveHint should be ${row.readOnlyHint}/${row.destructiveHint}`);
  check(describedAs(row.name, tool, row.description), `${row.name}: description should read "${row.description}"`);
}

for (const row of reference.domains) {
  const tool = grouped[row.position - 1];
  check(tool && tool.name === row.name, `${row.name} should be tool ${row.position} of the grouped listing`);
  if (!tool || tool.name !== row.name) continue;
  check(tool.description === row.description + HOW_TO, `${row.name}: description should read "${row.description}${HOW_TO}"`);
  check(JSON.stringify(domainChildren.get(row.name)) === JSON.stringify(row.children),
    `${row.name}: children should be ${row.children.join(", ")}`);
  const reads = row.children.every((child) => tools.get(child)?.annotations.readOnlyHint === true);
  const a = tool.annotations;
  check(a.readOnlyHint === reads && a.idempotentHint === reads && a.destructiveHint === false &&
        a.openWorldHint === false,
        `${row.name}: hints should be readOnly/idempotent ${reads}, destructive and openWorld false`);
}

const HINTS = ["readOnlyHint", "destructiveHint", "idempotentHint", "openWorldHint"];
for (const row of reference.hints) {
  const tool = tools.get(row.name);
  check(tool, `tool ${row.name} is not in the catalogue`);
  if (!tool) continue;
  check(HINTS.every((k) => tool.annotations[k] === row[k]), `${row.name}: hints should be ${HINTS.map((k) => row[k]).join("/")}`);
}

const headed = new Set();
for (const entry of reference.tools) {
  headed.add(entry.name);
  const tool = tools.get(entry.name);
  check(tool, `tool ${entry.name} is not in the catalogue`);
  if (!tool) continue;
  if (entry.description !== null)
    check(describedAs(entry.name, tool, entry.description),
      `${entry.name}: description should read "${entry.description}", got "${tool.description}"`);
  for (const property of entry.properties) {
    const want = property.description ?? undefined;
    check(propertiesNamed(tool.inputSchema, property.name).some((p) => p.description === want),
      `${entry.name}: property ${property.name} should ${want === undefined ? "have no description" : `be described "${want}"`}`);
  }
}

const payload = reference.payload_schema;
check(dump.payload_schema.description === payload.description, `payload schema description should read "${payload.description}"`);
check(Buffer.byteLength(payload.description) === payload.bytes, `payload schema description is not ${payload.bytes} bytes`);
for (const { name, maxLength: n } of payload.properties) {
  const p = dump.payload_schema.properties[name];
  check(p && p.maxLength === n && p.description === `At most ${n} UTF-8 bytes.`,
    `payload property ${name} should have maxLength ${n} and the description "At most ${n} UTF-8 bytes."`);
}

for (const name of tools.keys()) check(headed.has(name), `tool ${name} has no entry in the reference tool texts`);
if (dump.listings && reference.domains.length !== grouped.length) {
  console.log(`expected ${grouped.length} domain tools in the reference tool texts, found ${reference.domains.length}`);
  process.exit(1);
}
console.log(`reference tool texts: ${checked} checked, ${failed} differ`);
process.exit(failed === 0 ? 0 : 1);
