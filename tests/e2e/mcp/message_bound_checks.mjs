// End-to-end checks of what a received message may hold, with the npm SDK client and raw JSON-RPC, over stdio
// and over HTTP with a bearer:
// - a request that would hold more than a message may once read, or that nests deeper than the reader takes,
//   is refused with its own id, numeric or a string, so the SDK client's call fails at once with the server's
//   message (not after its timeout);
// - for every list a tool's schema leaves unbounded, a call whose list fills the argument cap (1 MiB of
//   arguments; the 64 KiB of a completion) is read, admitted and run: none is refused by a bound the schemas
//   do not publish. The table of those lists is checked against the listing, so a new one must join it.
// Usage: node message_bound_checks.mjs KIV_MCP STORE_FIXTURE
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { registryText, request, runChecks, stdioAnswers, tempDir, writeFile } from './server_support.mjs';
import { httpClient, ledgerProject, ok, withHttpServer } from './tool_support.mjs';

const [binary, fixture] = process.argv.slice(2);
if (!binary || !fixture) {
  console.error('usage: node message_bound_checks.mjs KIV_MCP STORE_FIXTURE');
  process.exit(2);
}

const checks = [];
const check = (name, fn) => checks.push({ name, fn });

const PROJECT_ID = '01J0000000000000000000MSG1';
const TOKEN = 'm'.repeat(24) + 'kiv-mcp-message-token';
const HASH = 'c'.repeat(64);
const TOO_LARGE = 'the message holds more JSON values than are read at once: they would take more than 40 MiB once '
  + 'read; send fewer at once';
const ARGUMENT_CAP = 1048576;
const COMPLETION_CAP = 65536;
// Long enough for a server that lost the id to show as a timeout, not as the server's refusal.
const CALL_TIMEOUT = { timeout: 30000 };

// 690,000 empty objects: 2 MB of text, within the HTTP body limit, read into about 66 MiB.
const tooLarge = () => ({ x: Array.from({ length: 690000 }, () => ({})) });
const tooDeep = () => {
  let value = [];
  for (let i = 0; i < 200; i++) value = [value];
  return { x: value };
};
const rpc = (id, args) => JSON.stringify({ jsonrpc: '2.0', id, method: 'tools/call',
                                           params: { name: 'kiv_work_ready', arguments: args } });

function sharedRegistry(project) {
  const work = tempDir('message-bounds-http');
  return writeFile(work, 'registry.toml', registryText({
    projects: [{ key: 'p', root: project, id: PROJECT_ID }],
    clients: [{ id: 'alice', tokenEnv: 'KIV_MSG_TOKEN', read: ['p'], more: 'write = ["p"]\n' }] }));
}
const HTTP_ENV = { KIV_MSG_TOKEN: TOKEN };

// The SDK's call fails with the server's refusal: its message and its code, the JSON-RPC error's over stdio,
// the answer's status over HTTP (400).
async function refusedAtOnce(call, code, message) {
  await assert.rejects(call, (e) => {
    assert.ok(e.message.includes(message), e.message);
    assert.equal(e.code, code, e.message);
    return true;
  });
}

async function sdkRefusals(client, http, extra = {}) {
  await refusedAtOnce(client.callTool({ name: 'kiv_work_ready', arguments: tooLarge() }, undefined, CALL_TIMEOUT),
                      http ? 400 : -32600, TOO_LARGE);
  await refusedAtOnce(client.callTool({ name: 'kiv_work_ready', arguments: tooDeep() }, undefined, CALL_TIMEOUT),
                      http ? 400 : -32700, 'Parse error');
  // The session goes on.
  ok(await client.callTool({ name: 'kiv_work_ready', arguments: { ...extra, limit: 1 } }));
}

check('over stdio a request past the message or nesting bound is refused with its id', async () => {
  const project = ledgerProject(fixture, PROJECT_ID, 'message-bounds-stdio');
  const transport = new StdioClientTransport({ command: binary, args: ['--project', project], stderr: 'ignore' });
  const client = new Client({ name: 'kiv-message-e2e', version: '1.0.0' });
  await client.connect(transport);
  try {
    await sdkRefusals(client, false);
  } finally {
    await client.close();
  }

  const initialize = JSON.stringify({ jsonrpc: '2.0', id: 0, method: 'initialize',
                                      params: { protocolVersion: '2025-06-18', capabilities: {},
                                                clientInfo: { name: 'raw', version: '1' } } });
  const { answers, status } = await stdioAnswers(binary, ['--project', project], [
    initialize, '{"jsonrpc":"2.0","method":"notifications/initialized"}',
    rpc('big-1', tooLarge()), rpc(41, tooLarge()), rpc('deep-1', tooDeep()), rpc(42, tooDeep())]);
  assert.equal(status, 0);
  assert.deepEqual(answers.slice(1), [
    { error: { code: -32600, message: TOO_LARGE }, id: 'big-1', jsonrpc: '2.0' },
    { error: { code: -32600, message: TOO_LARGE }, id: 41, jsonrpc: '2.0' },
    { error: { code: -32700, message: 'Parse error' }, id: 'deep-1', jsonrpc: '2.0' },
    { error: { code: -32700, message: 'Parse error' }, id: 42, jsonrpc: '2.0' },
  ]);
});

check('over HTTP a request past the message or nesting bound is refused with its id', async () => {
  const project = ledgerProject(fixture, PROJECT_ID, 'message-bounds-http');
  await withHttpServer(binary, sharedRegistry(project), HTTP_ENV, async (port) => {
    const client = await httpClient(port, TOKEN);
    try {
      await sdkRefusals(client, true, { project: 'p' });
    } finally {
      await client.close();
    }
    const post = (body) => request(port, {
      headers: { Authorization: `Bearer ${TOKEN}`, 'Content-Type': 'application/json',
                 Accept: 'application/json, text/event-stream', 'MCP-Protocol-Version': '2025-06-18' }, body });
    const refusals = [['big-2', tooLarge(), -32600, TOO_LARGE], [43, tooLarge(), -32600, TOO_LARGE],
                      ['deep-2', tooDeep(), -32700, 'Parse error'], [44, tooDeep(), -32700, 'Parse error']];
    for (const [id, args, code, message] of refusals) {
      const answer = await post(rpc(id, { project: 'p', ...args }));
      assert.equal(answer.status, 400, answer.body);
      assert.deepEqual(JSON.parse(answer.body), { error: { code, message }, id, jsonrpc: '2.0' });
    }
  });
});

// Short distinct texts, as many as keep what `measure` takes of the arguments within `cap` once `place` puts
// them in. What an item adds depends on its length alone.
function filled(args, place, cap, measure) {
  const size = (items) => Buffer.byteLength(JSON.stringify(measure(place(args, items))));
  const empty = size([]);
  const adds = new Map();
  const added = (item) => {
    if (!adds.has(item.length)) adds.set(item.length, size(['x'.repeat(item.length)]) - empty);
    return adds.get(item.length);
  };
  const items = [];
  for (let at = empty, i = 0; ; i++) {
    const item = i.toString(36);
    const grown = at + added(item) + (items.length ? 1 : 0);
    if (grown > cap) break;
    items.push(item);
    at = grown;
  }
  const full = size(items);
  assert.ok(full <= cap && full + added('zzzz') + 1 > cap, `${full} bytes for a cap of ${cap}`);
  return { args: place(args, items), items: items.length };
}

// Every list of the tools' schemas without maxItems, as a path of member names and [] for a list's items.
function unboundedLists(tools) {
  const out = [];
  const walk = (tool, schema, at) => {
    if (!schema || typeof schema !== 'object') return;
    if ([].concat(schema.type ?? []).includes('array') && schema.maxItems === undefined) out.push(`${tool} ${at}`);
    if (schema.items) walk(tool, schema.items, `${at}[]`);
    for (const [name, property] of Object.entries(schema.properties ?? {}))
      walk(tool, property, at ? `${at}.${name}` : name);
  };
  for (const { name, inputSchema } of tools) walk(name, inputSchema, '');
  return out.sort();
}

// A call's outcome that shows it was read and admitted and ran: its tool result, or the answer bound's
// refusal of an answer too large (the bound of the answers the server writes, not of what a call may ask).
const ANSWER_BOUND =
  /^MCP error -32603: the answer of \d+ bytes passes the \d+ bytes this client may have being written/;
async function ran(call) {
  try {
    return { result: await call() };
  } catch (e) {
    assert.match(e.message, ANSWER_BOUND);
    return { answerBound: true };
  }
}

// Each unbounded list: its tool, its path, the call that holds it (on a work item and a conversation of its
// own), the cap it fills and what the call's outcome must show.
const okResult = ({ result }) => ok(result);
// A read whose answer repeats what it was asked for at length may pass the answer bound, which says so; else
// it answers, its refusals of its own (a budget the lists pass) none of an argument.
const admitted = ({ result, answerBound }) => {
  if (answerBound) return;
  if (result.isError) assert.notEqual(result.structuredContent.code, 'InvalidInput',
                                      JSON.stringify(result.structuredContent).slice(0, 400));
};
const whole = (args) => args;
function listCases(project, clientId) {
  const fixtureOut = (...args) => execFileSync(fixture, [project, ...args]).toString().trim();
  const session = (work, conversation) => fixtureOut('session', work, clientId, conversation);
  const ended = (work, conversation) => {
    const id = session(work, conversation);
    fixtureOut('end', id);
    return id;
  };
  const at = (list, work, base, expect) => ({ list, work, base, expect, cap: ARGUMENT_CAP, measure: whole,
                                               place: (a, items) => ({ ...a, [list]: items }) });
  const checkpoint = (list, work) => ({ tool: 'kiv_session_checkpoint', ...at(list, work, () => ({
    session: session(work, `cp-${list}`), context_hash: HASH, digest: 'd', next_action: 'n' }), okResult) });
  const resume = (list, work) => ({ tool: 'kiv_session_resume', ...at(list, work, () => ({
    session: ended(work, `rs-${list}-before`), conversation: `rs-${list}`, agent: 'a', provider: 'p', model: 'm',
    claim: 'none' }),
  // Ready or not, the resume looked at its predecessor.
  ({ result }, args) => assert.equal(result.structuredContent.from_session_id, args.session,
                                     JSON.stringify(result.structuredContent).slice(0, 2000))) });
  const compile = (list) => ({ tool: 'kiv_context_compile',
                               ...at(list, null, () => ({ work: 'W-12', detached: true }), admitted) });
  const transition = (list, work, place) => ({
    tool: 'kiv_work_transition', list, cap: COMPLETION_CAP,
    base: () => ({ session: session(work, `tr-${work}`), work, action: 'complete', reason: 'done' }),
    // Every member given, as the completion is measured with them all.
    place: (a, items) => ({ ...a, completion: { version: 1, source_sha: 'a'.repeat(40),
                                                minimum_level: 'locally_verified', required_evidence: [],
                                                ...place(items) } }),
    measure: (args) => args.completion,
    // The completion is read whole and judged by the item's own criteria.
    expect: ({ result }) => {
      assert.equal(result.isError, true);
      assert.doesNotMatch(result.structuredContent.message, /tool arguments|exceeds|too many|at most/,
                          result.structuredContent.message);
    } });
  // The session delta a checkpoint records holds its changed entities beside the session's events, and is
  // itself bounded at 1 MiB: half the cap is what that leaves them.
  const changed = { ...checkpoint('changed_entities', 'W-02'), cap: ARGUMENT_CAP / 2 };
  return [
    checkpoint('open_loops', 'W-01'),
    changed,
    { tool: 'kiv_session_wait', ...at('open_loops', 'W-03', () => ({
      session: session('W-03', 'wt'), question: 'which?', context_hash: HASH, digest: 'd', next_action: 'n' }),
    okResult) },
    resume('goals', 'W-04'),
    resume('paths', 'W-05'),
    resume('tags', 'W-06'),
    { tool: 'kiv_evidence_record', ...at('scope', 'W-07', () => ({
      external_key: 'E-1', work: 'W-07', evidence_type: 'test_run', level: 'implemented', summary: 'tests written',
      locator: 'reports/r.json' }), okResult) },
    transition('completion.acceptance', 'W-08',
               (items) => ({ acceptance: items.map((i) => ({ criterion: i, evidence: ['e'] })) })),
    transition('completion.acceptance[].evidence', 'W-09',
               (items) => ({ acceptance: [{ criterion: 'c', evidence: items }] })),
    transition('completion.required_evidence', 'W-10',
               (items) => ({ acceptance: [{ criterion: 'c', evidence: ['e'] }], required_evidence: items })),
    compile('goals'),
    compile('paths'),
    compile('tags'),
    { tool: 'kiv_work_prepare', ...at('goals', 'W-11', () => ({ work: 'W-11' }), admitted) },
  ];
}

// Over HTTP every write carries a request id of its own.
async function listsAtTheCap(client, project, clientId, { extra = {}, identified = false, leave = [] } = {}) {
  const listed = (await client.listTools()).tools;
  const every = listCases(project, clientId);
  assert.deepEqual(unboundedLists(listed), every.map((c) => `${c.tool} ${c.list}`).sort());
  const cases = every.filter((c) => !leave.includes(c.tool));
  const writes = new Set(listed.filter((t) => !t.annotations.readOnlyHint).map((t) => t.name));
  const schemas = new Map(listed.map((t) => [t.name, t.inputSchema]));
  let n = 0;
  for (const c of cases) {
    const base = { ...extra, ...c.base() };
    if (identified && writes.has(c.tool)) base.request_id = `at-the-cap-${(n += 1)}`;
    if (schemas.get(c.tool).properties.expected_revision)
      base.expected_revision = ok(await client.callTool({ name: 'kiv_work_ready',
                                                          arguments: { ...extra, limit: 1 } })).project_revision;
    const { args, items } = filled(base, c.place, c.cap, c.measure);
    const outcome = await ran(() => client.callTool({ name: c.tool, arguments: args }, undefined,
                                                    { timeout: 120000 }));
    try {
      c.expect(outcome, args);
    } catch (e) {
      e.message = `${c.tool} ${c.list} with ${items} items: ${e.message}`;
      throw e;
    }
  }
}

check('over stdio each unbounded list filled to the argument cap is read and run', async () => {
  const project = ledgerProject(fixture, PROJECT_ID, 'message-lists-stdio');
  const transport = new StdioClientTransport({ command: binary, args: ['--project', project], stderr: 'ignore',
                                               env: { ...process.env, KIV_MCP_TOOL_EXPOSURE_MODE: 'flat' } });
  const client = new Client({ name: 'kiv-message-e2e', version: '1.0.0' });
  await client.connect(transport);
  try {
    await listsAtTheCap(client, project, 'stdio');
  } finally {
    await client.close();
  }
});

// Over HTTP each write is identified, and its final receipt records its result: a resume, whose result
// repeats its lists many times over, is left to stdio.
check('over HTTP each unbounded list filled to the argument cap is read and run', async () => {
  const project = ledgerProject(fixture, PROJECT_ID, 'message-lists-http');
  await withHttpServer(binary, sharedRegistry(project), { ...HTTP_ENV, KIV_MCP_TOOL_EXPOSURE_MODE: 'flat' },
                       async (port) => {
    const client = await httpClient(port, TOKEN);
    try {
      await listsAtTheCap(client, project, 'alice', { extra: { project: 'p' }, identified: true,
                                                      leave: ['kiv_session_resume'] });
    } finally {
      await client.close();
    }
  });
});

await runChecks(checks);
