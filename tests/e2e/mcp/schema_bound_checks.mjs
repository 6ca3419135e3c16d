// End-to-end checks that every limit a tool enforces on one argument is published in its input schema and
// held when the call is admitted: from the flat listing, each member of each tool gets a violating value
// derived by rule from each keyword of its schema (and of the schemas nested in it), a text bound also by
// its bytes (the tools count a text's bound in bytes, so as many two-byte characters as the bound allows
// are too many, but where a tool counts characters). Each call is made at the current and at a stale
// `expected_revision`, over stdio and over HTTP as an identified write (with a `request_id`): the answer
// must be refused naming the member, with what the schema takes in JSON's words, in the schema error's
// message or, for a bound its tool's rule words, in that rule's sentence, and nothing may be written (no
// receipt, no event: the revision stays). The rules that tie two arguments together (the fields a work action takes) are refused
// before an identified write's receipt too, and the fixed call then succeeds on the same revision.
// Usage: node schema_bound_checks.mjs KIV_MCP STORE_FIXTURE
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { registryText, runChecks, tempDir, writeFile } from './server_support.mjs';
import { boundRefusal, errorResult, httpClient, ledgerProject, ok, withHttpServer } from './tool_support.mjs';

const [binary, fixture] = process.argv.slice(2);
if (!binary || !fixture) {
  console.error('usage: node schema_bound_checks.mjs KIV_MCP STORE_FIXTURE');
  process.exit(2);
}

const checks = [];
const check = (name, fn) => checks.push({ name, fn });

const PROJECT_ID = '01J0000000000000000000BND1';
const TOKEN = 'c'.repeat(24) + 'kiv-mcp-bounds-token';
const SCHEMA = 'invalid input: tool arguments do not match the tool schema';
const EVENT_SHAPE = 'event requires a valid type of 1..128 bytes, importance and summary of 1..8192 bytes';
// The keywords of a record's shape, whose refusals are the schema error; the other keywords are bounds.
const SHAPE_KEYWORDS = new Set(['type', 'required', 'additionalProperties', 'anyOf', 'oneOf']);
// The members the server reads before any tool, whose refusals of a value's type are the server's own.
const TYPED_IN_WORDS = new Set(['request_id', 'conversation', 'response_view']);
// The texts whose tool bounds them in characters, not bytes.
const CHARACTERS = new Set(['kiv_search text']);
// The reader's own words, which a refusal at admission never uses.
const READER_WORDS = /\b(u8|u16|u32|u64|i64|f64)\b|unit value|sequence|\bmap\b|struct /;

// A pointer as a refusal names it: a member name past 64 bytes is cut to the characters within its first 64
// bytes, and its length.
const prefix64 = (s) => {
  let out = '';
  for (const c of s) {
    if (Buffer.byteLength(out + c) > 64) break;
    out += c;
  }
  return out;
};
const bounded = (pointer) => pointer.split('/').map((s) => (Buffer.byteLength(s) > 64
  ? `${prefix64(s)}... (${Buffer.byteLength(s)} bytes)` : s)).join('/');
const plural = (n, noun) => `${n} ${noun}${n === 1 ? '' : 's'}`;
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const fits = (value, type) => ({
  string: typeof value === 'string', integer: Number.isInteger(value), number: typeof value === 'number',
  boolean: typeof value === 'boolean', null: value === null, array: Array.isArray(value), object: isObject(value),
})[type];

// A value the schema takes, for filling arrays and objects up to a bound.
function validValue(schema) {
  const types = schema?.type === undefined ? [] : [].concat(schema.type);
  if ('const' in (schema ?? {})) return schema.const;
  if (schema?.enum) return schema.enum[0];
  if (types.includes('number') || types.includes('integer')) return 1;
  return 'a';
}

// Each violation of `schema` at the pointer `at`: the value, the member the refusal must name, what it must
// say there (null where the words depend on more than the keyword), and the keyword that refuses it.
function violations(schema, at, { characters = false } = {}) {
  const out = [];
  const add = (value, member, expected, keyword) => out.push({ value, member, expected: expected ?? null, keyword });
  if (!isObject(schema)) return out;
  const types = schema.type === undefined ? null : [].concat(schema.type);
  if (types) {
    const wrong = ['x', 1.5, true, [], {}, null].find((v) => !types.some((t) => fits(v, t)));
    if (wrong !== undefined) add(wrong, at, null, 'type');
  }
  if (schema.enum) {
    const words = schema.enum.map((v) => (typeof v === 'string' ? v : JSON.stringify(v)));
    add('zz-unlisted', at, words.length === 1 ? words[0] : `one of ${words.join(', ')}`, 'enum');
  }
  if ('const' in schema)
    add(typeof schema.const === 'number' ? schema.const + 1 : `${schema.const}-other`, at, String(schema.const),
        'const');
  if (schema.minLength > 0)
    add('x'.repeat(schema.minLength - 1), at, `a string of at least ${plural(schema.minLength, 'character')}`,
        'minLength');
  // Bounds near the 1 MiB argument cap meet the cap first.
  if (schema.maxLength !== undefined && schema.maxLength <= 65536)
    add('x'.repeat(schema.maxLength + 1), at, `a string of at most ${plural(schema.maxLength, 'character')}`,
        'maxLength');
  // A text its tool counts in characters takes as many many-byte characters.
  if (schema.maxLength !== undefined && schema.maxLength <= 65536 && !characters)
    add('é'.repeat(schema.maxLength), at, `a string of at most ${plural(schema.maxLength, 'byte')}`, 'maxLength');
  if (schema.pattern) {
    // A text the pattern does not find, as JSON Schema reads it: a word, a blank text, a control character.
    const pattern = new RegExp(schema.pattern, 'u');
    const unfound = ['not matching!', '\u3000 \u00a0', 'a\u0085b'].find((text) => !pattern.test(text));
    assert.ok(unfound !== undefined, `${at}: no text found outside ${schema.pattern}`);
    add(unfound, at, null, 'pattern');
  }
  if (schema.minimum !== undefined)
    add(schema.minimum - 1, at, schema.minimum === 0 && types?.includes('integer') && !types.includes('number')
      ? 'a non-negative integer' : `at least ${schema.minimum}`, 'minimum');
  if (schema.maximum !== undefined)
    add(schema.maximum + 1, at, Number.isSafeInteger(schema.maximum) ? `at most ${schema.maximum}` : null, 'maximum');
  if (schema.minItems > 0) add([], at, `an array of at least ${plural(schema.minItems, 'item')}`, 'minItems');
  if (schema.maxItems !== undefined)
    add(Array(schema.maxItems + 1).fill(validValue(schema.items)), at,
        `an array of at most ${plural(schema.maxItems, 'item')}`, 'maxItems');
  if (isObject(schema.items))
    for (const v of violations(schema.items, `${at}/0`)) add([v.value], v.member, v.expected, v.keyword);
  for (const [name, property] of Object.entries(schema.properties ?? {}))
    for (const v of violations(property, `${at}/${name}`)) add({ [name]: v.value }, v.member, v.expected, v.keyword);
  if (schema.required?.length) add({}, `${at}/${schema.required[0]}`, 'a required member', 'required');
  if (schema.additionalProperties === false) add({ zz_unknown: 1 }, `${at}/zz_unknown`, null, 'additionalProperties');
  if (isObject(schema.additionalProperties))
    for (const v of violations(schema.additionalProperties, `${at}/m`))
      add({ m: v.value }, v.member, v.expected, v.keyword);
  if (schema.maxProperties !== undefined) {
    const many = {};
    for (let i = 0; i <= schema.maxProperties; i++) many[`m${i}`] = validValue(schema.additionalProperties);
    add(many, at, `an object of at most ${plural(schema.maxProperties, 'member')}`, 'maxProperties');
  }
  if (isObject(schema.propertyNames))
    for (const v of violations(schema.propertyNames, `${at}/`))
      if (typeof v.value === 'string') add({ [v.value]: 1 }, `${at}/${v.value}`, v.expected, v.keyword);
  if (schema.oneOf) {
    // Alternatives told apart by a member each fixes with `const`.
    const key = Object.keys(schema.oneOf[0].properties ?? {}).find((k) =>
      schema.oneOf.every((b) => b.properties?.[k] && 'const' in b.properties[k]));
    assert.ok(key, `${at}: oneOf alternatives without a member that tells them apart`);
    add({ [key]: 'zz-unlisted' }, `${at}/${key}`,
        `one of ${schema.oneOf.map((b) => b.properties[key].const).join(', ')}`, 'oneOf');
    for (const branch of schema.oneOf) {
      const chosen = { [key]: branch.properties[key].const };
      for (const [name, property] of Object.entries(branch.properties))
        if (name !== key)
          for (const v of violations(property, `${at}/${name}`))
            add({ ...chosen, [name]: v.value }, v.member, v.expected, v.keyword);
    }
  }
  return out;
}

async function flatClient(project) {
  const transport = new StdioClientTransport({
    command: binary, args: ['--project', project], stderr: 'ignore',
    env: { ...process.env, KIV_MCP_TOOL_EXPOSURE_MODE: 'flat' } });
  const client = new Client({ name: 'kiv-bounds-e2e', version: '1.0.0' });
  await client.connect(transport);
  return client;
}

// A host's report of a compaction observed at `observed_at`.
const observation = (observed_at) => ({
  compaction_id: 'cmp-1', sequence: 1, observed_at, trigger: 'automatic', model: 'm', source: 'host',
  measurement_scope: 'full_request', measurement_basis: 'host_reported' });

const revisionOf = async (client, extra = {}) =>
  ok(await client.callTool({ name: 'kiv_work_ready', arguments: { ...extra, limit: 1 } })).project_revision;

// Every derived violation of every listed tool's schema, at the current and at a stale revision: each is the
// schema error naming the member, and none moves the revision. `base` is what every call carries (the
// shared server's project key); with `identified` every call that takes one carries its own request id.
async function boundsHold(client, tools, { base = {}, stale }) {
  const revision = await revisionOf(client, base);
  assert.ok(revision > stale, 'a stale expected_revision needs a revision past it');
  const wrong = [];
  let cases = 0;
  const seen = new Set();
  for (const { name, inputSchema: schema } of tools) {
    const derived = [];
    for (const [member, property] of Object.entries(schema.properties)) {
      // The shared server's project key is taken before any argument is checked, with its own refusal.
      if (member in base) continue;
      for (const v of violations(property, `/${member}`, { characters: CHARACTERS.has(`${name} ${member}`) }))
        derived.push({ ...v, member, pointer: v.member });
    }
    // Alternatives that each name a selector: both null name neither.
    if (schema.anyOf) {
      const notNull = ['conversation', 'session'].find((k) => ![].concat(schema.properties[k].type).includes('null'));
      derived.push({ member: 'session', value: null, pointer: `/${notNull ?? 'session'}`,
                     expected: notNull ? 'a string' : 'a member named `session` or `conversation` that is not null',
                     keyword: notNull ? 'type' : 'anyOf', extra: { conversation: null } });
    }
    for (const d of derived) {
      for (const expected_revision of [revision, stale]) {
        const args = { ...base };
        if (schema.properties.expected_revision) args.expected_revision = expected_revision;
        if (schema.properties.request_id) args.request_id = `bound-${cases}`;
        Object.assign(args, { [d.member]: d.value }, d.extra ?? {});
        const at = bounded(d.pointer);
        const answer = await client.callTool({ name, arguments: args });
        cases += 1;
        const { code, message, details } = answer.structuredContent ?? {};
        const label = `${name} ${JSON.stringify(args).slice(0, 160)}`;
        // What the record's shape refuses is the schema error; a bound the tool's rule words otherwise may
        // be refused in the rule's own sentence (rule_words_checks.mjs holds each to the command line's).
        const shape = SHAPE_KEYWORDS.has(d.keyword) && !TYPED_IN_WORDS.has(d.pointer.split('/')[1]);
        const worded = !shape && code === 'InvalidInput' && message?.startsWith('invalid input: ');
        if (answer.isError !== true || (message !== SCHEMA && !worded) || details?.member !== at)
          wrong.push(`${label}: ${JSON.stringify(answer.structuredContent).slice(0, 300)}`);
        else if ((!details.expected.startsWith('a member named') && READER_WORDS.test(details.expected)) ||
                 (d.expected !== null && details.expected !== d.expected))
          wrong.push(`${label}: expected "${details.expected}", not "${d.expected}"`);
        seen.add(name);
      }
    }
    assert.equal(await revisionOf(client, base), revision, `a refused call of ${name} wrote`);
  }
  assert.deepEqual(wrong, []);
  assert.equal(seen.size, tools.length);
  return cases;
}

check('every bound of every published schema is refused at admission over stdio, naming the member, writing nothing', async () => {
  const project = ledgerProject(fixture, PROJECT_ID, 'schema-bounds');
  const client = await flatClient(project);
  try {
    const { tools } = await client.listTools();
    assert.equal(tools.length, 32);
    // A first write gives the project a revision that a stale one can fall behind.
    const r = await revisionOf(client);
    ok(await client.callTool({ name: 'kiv_event_append',
                               arguments: { expected_revision: r, event_type: 'note.x', summary: 's' } }));
    await boundsHold(client, tools, { stale: r });
    // Lengths are counted in characters by JSON Schema and in bytes by the tools: a text of as many two-byte
    // characters as half its bound fits, and a request id without a bound takes any length.
    errorResult(await client.callTool({ name: 'kiv_operation_get', arguments: { request_id: 'é'.repeat(256) } }),
                'NotFound', 'not found: MCP request');
    const now = await revisionOf(client);
    const summary = 'é'.repeat(4096);
    const appended = ok(await client.callTool({ name: 'kiv_event_append',
                                                arguments: { expected_revision: now, event_type: 'note.x', summary } }));
    assert.equal(appended.event.summary, summary);

    // The rules that tie two arguments together are the tool's, not the schema's, and are refused before an
    // identified write's receipt too: every argument is within its own bounds here.
    const before = await revisionOf(client);
    const session = '01J00000000000000000000000';
    const rules = [
      ['kiv_work_transition', { work: 'WORK-1', action: 'block', session, reason: 'waiting', blocker: 'review',
                                summary: 'half' },
       'InvalidInput', 'invalid input: field summary is not authorized by this work action'],
      ['kiv_work_transition', { work: 'WORK-1', action: 'progress', session, reason: 'r', blocker: 'review' },
       'InvalidInput', 'invalid input: field blocker is not authorized by this work action'],
      // The text an action records, which its schema cannot require.
      ['kiv_work_transition', { work: 'WORK-1', action: 'progress', session, reason: 'r' },
       'InvalidInput', 'invalid input: next_action must contain 1..4096 bytes'],
      ['kiv_work_transition', { work: 'WORK-1', action: 'block', session, reason: 'r' },
       'InvalidInput', 'invalid input: blocker must contain 1..4096 bytes'],
      ['kiv_evidence_record', { external_key: 'E-9', evidence_type: 'test', level: 'locally_verified',
                                summary: 'ran', locator: 'reports/r.json', scope: ['src'] },
       'EvidenceMissing', 'required evidence missing: verified evidence is missing bindings: sha256, source_sha, ' +
       'command, verified_at'],
      ['kiv_session_start', { work: 'WORK-1', conversation: 'c-rules', agent: 'a', provider: 'p', model: 'm',
                              ttl_ms: 1000 },
       'InvalidInput', 'invalid input: claim TTL requires claim acquisition'],
      ['kiv_session_resume', { session, conversation: 'c-rules', agent: 'a', provider: 'p', model: 'm',
                               ttl_ms: 1000 },
       'InvalidInput', 'invalid input: claim TTL requires explicit acquisition'],
      ['kiv_session_claim', { session, action: 'release' }, 'InvalidInput', 'invalid input: release requires claim'],
      ['kiv_session_claim', { session, action: 'acquire', claim: session }, 'InvalidInput',
       'invalid input: claim action requires acquire with optional ttl_ms, or release with claim'],
      ['kiv_session_claim', { session, action: 'release', claim: session, ttl_ms: 5 }, 'InvalidInput',
       'invalid input: claim action requires acquire with optional ttl_ms, or release with claim'],
      // A time after the server's clock, which no schema can say.
      ['kiv_compaction_observe', { session, observation: observation(Date.now() + 60000) }, 'InvalidInput',
       'invalid input: compaction requires a positive sequence and nonfuture observed_at'],
      ['kiv_work_manage', { work: 'W-01', session, request_key: 'k', contract_fingerprint: `sha256:${'0'.repeat(64)}`,
                            observation: { observed_at: Date.now() + 60000, note: 'n' } }, 'InvalidInput',
       'invalid input: observations require a past/current observed_at, bounded explanatory note and positive ' +
       'unit count when known'],
    ];
    for (const [index, [name, args, code, message]] of rules.entries()) {
      const request_id = `rules-${index}`;
      const refused = await client.callTool({ name, arguments: { ...args, request_id, expected_revision: before } });
      errorResult(refused, code, message);
      // The clock's refusal names the member, as a schema's would.
      if (args.observation?.observed_at > Date.now())
        assert.equal(refused.structuredContent.details.member, '/observation/observed_at');
      errorResult(await client.callTool({ name: 'kiv_operation_get', arguments: { request_id } }),
                  'NotFound', 'not found: MCP request');
    }
    assert.equal(await revisionOf(client), before);

    // The call mended under the same request_id is its first run.
    const started = execFileSync(fixture, [project, 'session', 'W-02']).toString().trim();
    const opened = await revisionOf(client);
    const release = (more) => client.callTool({ name: 'kiv_session_claim', arguments: {
      request_id: 'claim-1', session: started, action: 'release', expected_revision: opened, ...more } });
    errorResult(await release({}), 'InvalidInput', 'invalid input: release requires claim');
    const [held] = ok(await client.callTool({ name: 'kiv_session_get', arguments: { session: started } })).claims;
    assert.equal(ok(await release({ claim: held.id })).operation.replayed, false);
    const observe = (observed_at, expected_revision) => client.callTool({ name: 'kiv_compaction_observe', arguments: {
      request_id: 'observe-1', session: started, observation: observation(observed_at), expected_revision } });
    const claimed = await revisionOf(client);
    errorResult(await observe(Date.now() + 60000, claimed), 'InvalidInput',
                'invalid input: compaction requires a positive sequence and nonfuture observed_at');
    assert.equal(await revisionOf(client), claimed);
    assert.equal(ok(await observe(Date.now() - 1000, claimed)).operation.replayed, false);
  } finally {
    await client.close();
  }
});

check('over HTTP every bound is refused before an identified write records its receipt', async () => {
  const project = ledgerProject(fixture, PROJECT_ID, 'schema-bounds-http');
  const registry = writeFile(tempDir('schema-bounds-http'), 'registry.toml', registryText({
    projects: [{ key: 'p', root: project, id: PROJECT_ID }],
    clients: [{ id: 'alice', tokenEnv: 'KIV_ALICE_TOKEN', read: ['p'], more: 'write = ["p"]\n' }] }));
  await withHttpServer(binary, registry, { KIV_ALICE_TOKEN: TOKEN, KIV_MCP_TOOL_EXPOSURE_MODE: 'flat' }, async (port) => {
    const client = await httpClient(port, TOKEN);
    try {
      const call = (name, args) => client.callTool({ name, arguments: { project: 'p', ...args } });
      const { tools } = await client.listTools();
      // The project list and the scoped reads take no project tool's admission.
      const projectTools = tools.filter(({ name }) => name !== 'kiv_projects_list' && name !== 'kiv_workstream');
      assert.equal(projectTools.length, 32);
      const first = await revisionOf(client, { project: 'p' });
      ok(await call('kiv_event_append', { request_id: 'r-0', event_type: 'note.x', summary: 's', expected_revision: first }));
      await boundsHold(client, projectTools, { base: { project: 'p' }, stale: first });
      errorResult(await call('kiv_operation_get', { request_id: 'bound-0' }), 'NotFound', 'not found: MCP request');

      // The byte bound the review met: 5,000 two-byte characters are 10,000 bytes, past a summary's 8,192.
      const r = await revisionOf(client, { project: 'p' });
      const append = (summary, expected_revision) =>
        call('kiv_event_append', { request_id: 'r-1', event_type: 'note.x', summary, expected_revision });
      for (const stale of [first, r]) {
        boundRefusal(await append('', stale), '/summary', 'a string of at least 1 character', EVENT_SHAPE);
        boundRefusal(await append('é'.repeat(5000), stale), '/summary', 'a string of at most 8192 bytes', EVENT_SHAPE);
        boundRefusal(await append(' \t ', stale), '/summary', 'a string that is not blank', EVENT_SHAPE);
      }
      assert.equal(await revisionOf(client, { project: 'p' }), r);
      errorResult(await call('kiv_operation_get', { request_id: 'r-1' }), 'NotFound', 'not found: MCP request');
      // The same request, mended, is the first run of its request_id, on the revision it read.
      const written = ok(await append('s', r));
      assert.equal(written.operation.replayed, false);
      assert.equal(written.event.project_revision, r + 2);  // after its own started receipt, the first one
    } finally {
      await client.close();
    }
  });
});

await runChecks(checks);
