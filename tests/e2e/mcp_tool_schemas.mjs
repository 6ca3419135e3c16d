// Compiles every kiv-mcp tool input schema (the child records, the four listings
// and the children every domain's manifest hands out in either mode) and the
// generic event payload schema with ajv in strict mode, every strict check an
// error (union types allowed, as hosts' validators do), and runs one table of
// argument objects through them: what a client's validator accepts or refuses is
// what the catalogue really announces.
//
// Usage: node mcp_tool_schemas.mjs DUMP_PROGRAM
import { execFileSync } from "node:child_process";
import Ajv from "ajv";

const dumpProgram = process.argv[2];
if (!dumpProgram) {
  console.error("usage: mcp_tool_schemas.mjs DUMP_PROGRAM");
  process.exit(2);
}
const dump = JSON.parse(execFileSync(dumpProgram, { encoding: "utf8" }));

// Strict mode with every check an error, as a strict host validates: a `required`
// name that no `properties` beside it declares (strictRequired) is refused too.
const ajv = new Ajv({
  strict: true,
  strictRequired: true,
  allowUnionTypes: true,
  allErrors: true,
});
const validators = new Map();
let failures = 0;
const fail = (message) => {
  console.log(`FAIL ${message}`);
  failures += 1;
};

for (const tool of dump.tools) {
  try {
    validators.set(tool.name, ajv.compile(tool.inputSchema));
  } catch (e) {
    fail(`${tool.name}: schema does not compile: ${e.message}`);
  }
}
// The schemas as the four listings announce them, under "listing/tool".
let listed = 0;
for (const [listing, tools] of Object.entries(dump.listings ?? {})) {
  for (const tool of tools) {
    listed += 1;
    try {
      validators.set(`${listing}/${tool.name}`, ajv.compile(tool.inputSchema));
    } catch (e) {
      fail(`${listing}/${tool.name}: schema does not compile: ${e.message}`);
    }
  }
}
// The children as each domain's manifest hands them out, under "manifest/mode/tool".
let manifested = 0;
for (const [mode, manifests] of Object.entries(dump.manifests ?? {})) {
  for (const manifest of manifests) {
    for (const child of manifest.children) {
      manifested += 1;
      try {
        validators.set(`manifest/${mode}/${child.name}`, ajv.compile(child.input_schema));
      } catch (e) {
        fail(`manifest/${mode}/${child.name}: schema does not compile: ${e.message}`);
      }
    }
  }
}
if (manifested !== 64) fail(`the manifests hand out ${manifested} child schemas, not 32 in each mode`);
let payloadValidator;
try {
  payloadValidator = ajv.compile(dump.payload_schema);
} catch (e) {
  fail(`payload schema does not compile: ${e.message}`);
}

const ulid = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
const appendBase = { expected_revision: 3, event_type: "build.finished", summary: "built" };
const evidenceBase = {
  expected_revision: 1,
  external_key: "ev-1",
  evidence_type: "test",
  level: "implemented",
  summary: "unit tests",
  locator: "build/log.txt",
  scope: ["core"],
};
const observation = {
  compaction_id: "c-1",
  sequence: 1,
  observed_at: 1,
  trigger: "automatic",
  model: "m",
  source: "host",
  measurement_scope: "full_request",
  measurement_basis: "host_reported",
};
const observeBase = { session: ulid, expected_revision: 0, observation };
const applyBase = { request_id: "r-1", reason: "fix", expected_revision: 5, expected_preview: "p" };
const changes = {
  work_edit: { kind: "work_edit", work: "W-1", fields: { title: "New title" }, source_fingerprint: null },
  create: { kind: "create", title: "A new item", fields: { anything: [1, 2] }, source_id: null },
  batch: { kind: "batch", change: { source_id: "s", operations: [] } },
  field_edit: {
    kind: "edit",
    change: { operation: "fields", kind: "work_item", target: "W-1", source_fingerprint: "f", fields: {} },
  },
  activate_draft: { kind: "edit", change: { operation: "activate_draft", work: "W-1", source_fingerprint: "f" } },
};

// [what, tool (or "payload"), arguments, accepted?]
const cases = [
  ["an empty call of a tool without required arguments", "kiv_project_status", {}, true],
  ["an unannounced argument", "kiv_project_status", { verbose: true }, false],
  ["project status view outside its enum", "kiv_project_status", { view: "all" }, false],
  ["work ready limit 100", "kiv_work_ready", { limit: 100 }, true],
  ["work ready limit 101", "kiv_work_ready", { limit: 101 }, false],
  ["work ready limit 2.5", "kiv_work_ready", { limit: 2.5 }, false],
  ["context compile budget 0", "kiv_context_compile", { budget: 0 }, false],
  ["context compile budget null", "kiv_context_compile", { budget: null }, true],
  ["context compile after_revision -1", "kiv_context_compile", { after_revision: -1 }, false],
  ["event append with only its required arguments", "kiv_event_append", appendBase, true],
  ["event append without a summary", "kiv_event_append", { ...appendBase, summary: undefined }, false],
  ["event append empty summary", "kiv_event_append", { ...appendBase, summary: "" }, false],
  ["event append event_type with a blank", "kiv_event_append", { ...appendBase, event_type: "a b" }, false],
  ["event append event_type of 129 characters", "kiv_event_append", { ...appendBase, event_type: "a".repeat(129) }, false],
  ["event append importance null", "kiv_event_append", { ...appendBase, importance: null }, true],
  ["event append importance outside its enum", "kiv_event_append", { ...appendBase, importance: "urgent" }, false],
  ["event append payload null", "kiv_event_append", { ...appendBase, payload: null }, true],
  ["event append payload with an extra key", "kiv_event_append", { ...appendBase, payload: { colour: "red" } }, false],
  ["evidence record", "kiv_evidence_record", evidenceBase, true],
  ["evidence record with an empty scope", "kiv_evidence_record", { ...evidenceBase, scope: [] }, false],
  ["evidence record with an unknown level", "kiv_evidence_record", { ...evidenceBase, level: "done" }, false],
  ["search kind null", "kiv_search", { kind: null }, true],
  ["search kind work", "kiv_search", { kind: "work" }, true],
  ["work transition completion with version 2", "kiv_work_transition",
    { work: "W", action: "complete", session: ulid, expected_revision: 1, reason: "done",
      completion: { version: 2, source_sha: "s", acceptance: [] } }, false],
  ["work transition completion null", "kiv_work_transition",
    { work: "W", action: "complete", session: ulid, expected_revision: 1, reason: "done", completion: null }, true],
  ["session get naming neither session nor conversation", "kiv_session_get", {}, false],
  ["session get with a null session", "kiv_session_get", { session: null }, true],
  ["session get with a session that is no identifier", "kiv_session_get", { session: "nope" }, false],
  ["session get with an identifier in lower case", "kiv_session_get", { session: ulid.toLowerCase() }, true],
  ["session reply to a wait that is no identifier", "kiv_session_reply",
    { wait: "W-1", expected_revision: 0, reply: "r" }, false],
  ["manifest child of the shared mode without a project", "manifest/shared/kiv_work_get", { work: "W" }, false],
  ["manifest child of the local mode", "manifest/local/kiv_work_get", { work: "W" }, true],
  ["manifest child naming only the conversation", "manifest/local/kiv_compaction_get", { conversation: "c" }, true],
  ["session wait naming only the conversation", "kiv_session_wait",
    { conversation: "c", expected_revision: 1, question: "q", context_hash: "ab".repeat(32), digest: "d", next_action: "n" }, true],
  ["session wait naming neither", "kiv_session_wait",
    { expected_revision: 1, question: "q", context_hash: "ab".repeat(32), digest: "d", next_action: "n" }, false],
  ["session wait context hash of 63 digits", "kiv_session_wait",
    { conversation: "c", expected_revision: 1, question: "q", context_hash: "a".repeat(63), digest: "d", next_action: "n" }, false],
  ["session wait blank question", "kiv_session_wait",
    { conversation: "c", expected_revision: 1, question: " \u3000", context_hash: "ab".repeat(32), digest: "d", next_action: "n" }, false],
  ["session start conversation with a control character", "kiv_session_start",
    { work: "W", conversation: "c\u0085", agent: "a", provider: "p", model: "m", expected_revision: 0 }, false],
  ["event append reserved type", "kiv_event_append", { ...appendBase, event_type: "session.started" }, false],
  ["event append type of a reserved family", "kiv_event_append", { ...appendBase, event_type: "mcp.note" }, false],
  ["event append type beside a reserved name", "kiv_event_append", { ...appendBase, event_type: "session.started.x" }, true],
  ["session start without a conversation", "kiv_session_start",
    { work: "W", agent: "a", provider: "p", model: "m", expected_revision: 0 }, false],
  ["session resume claim outside its enum", "kiv_session_resume",
    { session: ulid, conversation: "c", agent: "a", provider: "p", model: "m", expected_revision: 0, claim: true }, false],
  ["session list limit 0", "kiv_session_list", { limit: 0 }, false],
  ["operation get without a request_id", "kiv_operation_get", {}, false],
  ["operation recover with an empty request_id", "kiv_operation_recover", { request_id: "", expected_revision: 0 }, true],
  ["work prepare budget null, as announced", "kiv_work_prepare", { work: "W", budget: null }, false],
  ["work manage observation at 0 without a note", "kiv_work_manage",
    { work: "W", session: ulid, expected_revision: 0, request_key: "k", contract_fingerprint: "f",
      observation: { observed_at: 0 } }, false],
  ["work graph limit 1000", "kiv_work_graph", { limit: 1000 }, true],
  ["work graph limit 1001", "kiv_work_graph", { limit: 1001 }, false],
  ["compaction observe", "kiv_compaction_observe", observeBase, true],
  ["compaction observe observed_at 0", "kiv_compaction_observe",
    { ...observeBase, observation: { ...observation, observed_at: 0 } }, false],
  ["compaction observe sequence 0", "kiv_compaction_observe",
    { ...observeBase, observation: { ...observation, sequence: 0 } }, false],
  ["compaction observe with null usage", "kiv_compaction_observe",
    { ...observeBase, observation: { ...observation, usage: null } }, true],
  ["compaction observe usage cost 0.25", "kiv_compaction_observe",
    { ...observeBase, observation: { ...observation, usage: { cost_usd: 0.25, input_tokens: null } } }, true],
  ["compaction observe policy without its threshold", "kiv_compaction_observe", { ...observeBase, policy: {} }, false],
  ["compaction observe policy threshold 100", "kiv_compaction_observe",
    { ...observeBase, policy: { post_compaction_threshold_percent: 100 } }, true],
  ["compaction get with a null session", "kiv_compaction_get", { session: null }, false],
  ["compaction get naming neither", "kiv_compaction_get", { include_observation: true }, false],
  ...Object.entries(changes).map(([form, change]) => [`change apply, ${form} form`, "kiv_change_apply", { ...applyBase, change }, true]),
  ...Object.entries(changes).map(([form, change]) => [`change preview, ${form} form`, "kiv_change_preview",
    { request_id: "r-1", reason: "fix", change }, true]),
  ["change apply, create form without a title", "kiv_change_apply", { ...applyBase, change: { kind: "create" } }, false],
  ["change apply, unknown kind", "kiv_change_apply", { ...applyBase, change: { kind: "delete", work: "W" } }, false],
  ["change apply, work edit of an unannounced field", "kiv_change_apply",
    { ...applyBase, change: { kind: "work_edit", work: "W", fields: { status: "done" } } }, false],
  ["change apply, edit form with a null fingerprint", "kiv_change_apply",
    { ...applyBase, change: { kind: "edit", change: { operation: "activate_draft", work: "W", source_fingerprint: null } } }, false],
  ["change status request_id of 257 characters", "kiv_change_status", { request_id: "r".repeat(257), kind: "edit" }, false],
  ["listed work transition naming only the conversation", "local_flat/kiv_work_transition",
    { work: "W", action: "progress", conversation: "c", expected_revision: 1, reason: "r" }, true],
  ["listed work transition naming neither session nor conversation", "local_flat/kiv_work_transition",
    { work: "W", action: "progress", expected_revision: 1, reason: "r" }, false],
  ["listed event append request_id of 257 characters", "local_flat/kiv_event_append",
    { ...appendBase, request_id: "r".repeat(257) }, false],
  ["listed work prepare action view", "local_flat/kiv_work_prepare", { work: "W", response_view: "action" }, true],
  ["listed work transition action view", "local_flat/kiv_work_transition",
    { work: "W", action: "progress", session: ulid, expected_revision: 1, reason: "r", response_view: "action" }, false],
  ["shared work get without a project", "shared_flat/kiv_work_get", { work: "W" }, false],
  ["shared work get with a project", "shared_flat/kiv_work_get", { work: "W", project: "p" }, true],
  ["shared event append without a request_id", "shared_flat/kiv_event_append", { ...appendBase, project: "p" }, false],
  ["shared event append with a request_id", "shared_flat/kiv_event_append",
    { ...appendBase, project: "p", request_id: "r-1" }, true],
  ["shared project list naming a project", "shared_flat/kiv_projects_list", { project: "p" }, false],
  ["shared project list without arguments", "shared_flat/kiv_projects_list", {}, true],
  ["workstream protocol version 1", "shared_flat/kiv_workstream",
    { project: "p", protocol_version: 1, action: "capabilities" }, true],
  ["workstream protocol version 2", "shared_flat/kiv_workstream",
    { project: "p", protocol_version: 2, action: "capabilities" }, false],
  ["workstream unknown action", "shared_grouped/kiv_workstream",
    { project: "p", protocol_version: 1, action: "write" }, false],
  ["domain call with a child", "local_grouped/kiv_query", { child_tool: "kiv_work_get", arguments: { work: "W" } }, true],
  ["domain call with an empty child name", "local_grouped/kiv_query", { child_tool: "" }, false],
  ["domain discovery", "local_grouped/kiv_query", {}, true],
  ["shared domain call without a project", "shared_grouped/kiv_query", {}, false],
  ["payload with every kind of member", "payload",
    { status: "ok", exit_code: -1, duration_ms: 0, tags: ["a"], metrics: { "p95.ms": 1.5, hits: 3 }, source_id: ulid }, true],
  ["payload metric name with a blank", "payload", { metrics: { "a b": 1 } }, false],
  ["payload empty metric name", "payload", { metrics: { "": 1 } }, false],
  ["payload metric that is not a number", "payload", { metrics: { a: "1" } }, false],
  ["payload 32 tags", "payload", { tags: Array(32).fill("t") }, true],
  ["payload 33 tags", "payload", { tags: Array(33).fill("t") }, false],
  ["payload extra key", "payload", { colour: "red" }, false],
  ["payload object reference of 25 characters", "payload", { evidence_id: ulid.slice(1) }, false],
  ["payload negative count", "payload", { count: -1 }, false],
];

for (const [what, tool, args, accepted] of cases) {
  const validate = tool === "payload" ? payloadValidator : validators.get(tool);
  if (!validate) {
    fail(`${what}: no schema for ${tool}`);
    continue;
  }
  const ok = validate(JSON.parse(JSON.stringify(args)));
  if (ok !== accepted)
    fail(`${what}: ${tool} ${accepted ? "refused" : "accepted"} ${JSON.stringify(args)}` +
      (ok ? "" : ` (${ajv.errorsText(validate.errors)})`));
}

console.log(`${dump.tools.length} tool schemas, ${listed} listed ones, ${manifested} handed out by manifests and the payload schema compiled; ${cases.length} argument cases, ${failures} failures`);
process.exit(failures === 0 ? 0 : 1);
