// End-to-end checks of kiv-mcp's request handler with the npm SDK client, over
// stdio and over HTTP with a bearer token: the initialize answer, the four
// tools/list compositions against their golden files, tool-call admission
// (error results, domain calls, shared-mode project rules) and the handler's
// table of other requests.
// Usage: node handler_checks.mjs KIV_MCP STORE_FIXTURE
// With KIV_UPDATE_GOLDENS=1 the golden files are written instead of compared.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { z } from 'zod';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { registryText, request, run, runChecks, startHttp, tempDir, writeFile } from './server_support.mjs';

const [binary, fixture] = process.argv.slice(2);
if (!binary || !fixture) {
  console.error('usage: node handler_checks.mjs KIV_MCP STORE_FIXTURE');
  process.exit(2);
}
const goldenDir = join(dirname(fileURLToPath(import.meta.url)), 'golden');
const updating = process.env.KIV_UPDATE_GOLDENS === '1';

// Hosts show a model only the opening of the instructions: the stdio server's leads with what its caller
// does first, the shared server's with finding the project.
const STDIO_INSTRUCTIONS =
  'KIV is source-first. This stdio server serves one project; calls take no project argument. Start with ' +
  'kiv_project_status and its organization.actions; empty ledgers/intake drafts do not grant readiness. Use ' +
  'kiv_work_prepare with response_view=action; consume required context and follow the condition, basis, next ' +
  'action and recheck trigger. Bind a stable conversation/session and claim before source transitions. Reads ' +
  'persist nothing; on SourceStale explicitly reindex and inspect again. Mutations need reviewed ' +
  'expected_revision; completion also needs bound evidence. Command/report metadata is never executed. Inspect ' +
  'interrupted-write receipts before retrying. Report compaction from host telemetry, keep it enabled, and ' +
  'obtain user approval before changing native windows.';
const SHARED_INSTRUCTIONS =
  'KIV is source-first. On shared HTTP, discover project keys with kiv_projects_list and pass project on every ' +
  'project call. For isolated workstreams, use kiv_workstream capabilities/list and bind work/session; unsupported ' +
  'operations are rejected. For legacy projects, start with kiv_project_status and organization.actions; empty ' +
  'ledgers/intake drafts do not grant readiness. Use kiv_work_prepare with response_view=action; consume required ' +
  'context and follow the condition, basis, next action and recheck trigger. Reads persist nothing; on SourceStale ' +
  'explicitly reindex and inspect again. Bind a stable conversation/session and claim before source transitions; ' +
  'HTTP connections do not select or end work sessions. Mutations need reviewed expected_revision; completion also ' +
  'needs bound evidence. Command/report metadata is never executed. Inspect interrupted-write receipts before ' +
  'retrying. Report compaction from host telemetry, keep it enabled, and obtain user approval before changing ' +
  'native windows.';

const checks = [];
const check = (name, fn) => checks.push({ name, fn });

const TOKEN = 'r'.repeat(24) + 'kiv-mcp-handler-token';
const PROJECT_ID = '01J0000000000000000000HND1';
const work = tempDir('handler');
const project = join(work, 'project');
mkdirSync(project);
execFileSync(fixture, [project, PROJECT_ID]);
const registry = writeFile(work, 'registry.toml', registryText({
  projects: [{ key: 'p', root: project, id: PROJECT_ID }],
  clients: [{ id: 'reader', tokenEnv: 'KIV_HANDLER_TOKEN', read: ['p'] }] }));
const auth = { Authorization: `Bearer ${TOKEN}` };
const jsonHeaders = { ...auth, 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' };

const anyResult = z.object({}).passthrough();
// A tool whose operation is not built yet answers with this error result.
const NO_STORE = { code: 'NotFound', message: 'not found: KIV database; initialize this project first' };

async function stdioClient(env = {}) {
  const client = new Client({ name: 'kiv-handler-e2e', version: '1.0.0' });
  await client.connect(new StdioClientTransport({ command: binary, args: ['--project', work], env, stderr: 'ignore' }));
  return client;
}

async function withHttp(exposure, fn) {
  const server = await startHttp(binary, ['--registry', registry, '--listen', '127.0.0.1:0'],
                                 { KIV_HANDLER_TOKEN: TOKEN, KIV_MCP_TOOL_EXPOSURE_MODE: exposure });
  try {
    const client = new Client({ name: 'kiv-handler-e2e', version: '1.0.0' });
    await client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${server.port}/mcp`),
                                                           { requestInit: { headers: auth } }));
    try {
      await fn(client, server.port);
    } finally {
      await client.close();
    }
  } finally {
    server.child.kill('SIGINT');
  }
  // An orderly end, also after tool calls ran on their own threads.
  const end = await server.exited;
  assert.equal(end.status, 0, end.stderr);
}

// A JSON-RPC error as the SDK client raises it.
async function rejectsWith(promise, code, message) {
  await assert.rejects(promise, (e) => {
    assert.equal(e.code, code, e.message);
    assert.equal(e.message, `MCP error ${code}: ${message}`);
    return true;
  });
}

function errorResult(result, report) {
  assert.equal(result.isError, true);
  assert.deepEqual(result.structuredContent, report);
  assert.deepEqual(result.content, [{ type: 'text', text: JSON.stringify(report) }]);
}

// The `result` member of a tools/list answer exactly as the wire carries it: JSON
// numbers such as 9223372036854775807 do not survive a round trip through JavaScript.
function resultText(answerLine) {
  const at = answerLine.indexOf('"result":');
  assert.ok(at > 0 && answerLine.endsWith('}'), answerLine.slice(0, 200));
  return answerLine.slice(at + '"result":'.length, -1);
}

// Compares the raw listing with its golden file and the SDK client's parsed listing with both.
function golden(name, raw, parsed) {
  const path = join(goldenDir, `${name}.json`);
  if (updating) writeFileSync(path, raw + '\n');
  assert.equal(raw + '\n', readFileSync(path, 'utf8'), `${name} differs from its golden file`);
  assert.deepEqual(parsed, JSON.parse(raw));
}

const LIST = JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'tools/list' });
const initializeLine = (id, version) => JSON.stringify({ jsonrpc: '2.0', id, method: 'initialize',
  params: { protocolVersion: version, capabilities: {}, clientInfo: { name: 'raw', version: '1' } } });

async function rawStdioList(exposure) {
  const input = [initializeLine(1, '2025-11-25'), '{"jsonrpc":"2.0","method":"notifications/initialized"}', LIST]
    .join('\n') + '\n';
  const r = await run(binary, ['--project', work], { input, env: { KIV_MCP_TOOL_EXPOSURE_MODE: exposure } });
  assert.equal(r.status, 0, r.stderr);
  return resultText(r.stdout.split('\n')[1]);
}

async function rawHttpList(port) {
  const r = await request(port, { headers: jsonHeaders, body: LIST });
  assert.equal(r.status, 200);
  return resultText(r.body);
}

check('stdio: initialize answers the server description', async () => {
  const client = await stdioClient();
  try {
    assert.deepEqual(client.getServerVersion(), { name: 'kiv-mcp', version: '0.5.1' });
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });
    assert.equal(client.getInstructions(), STDIO_INSTRUCTIONS);
  } finally {
    await client.close();
  }
  for (const [asked, agreed] of [['2025-11-25', '2025-11-25'], ['2024-11-05', '2024-11-05'],
                                 ['2026-07-28', '2025-11-25'], ['1999-01-01', '2025-11-25']]) {
    const r = await run(binary, ['--project', work], { input: initializeLine(1, asked) + '\n' });
    assert.equal(r.status, 1);  // the input ends before the initialized notification
    const answer = JSON.parse(r.stdout);
    assert.equal(answer.result.protocolVersion, agreed, asked);
    assert.deepEqual(answer.result.capabilities, { tools: {} });
    assert.equal(answer.result.instructions, STDIO_INSTRUCTIONS);
  }
});

check('stdio: tools/list in grouped and flat exposure', async () => {
  for (const [exposure, name, count] of [['', 'local_grouped', 8], ['flat', 'local_flat', 32]]) {
    const client = await stdioClient({ KIV_MCP_TOOL_EXPOSURE_MODE: exposure });
    try {
      const listed = await client.listTools();
      assert.equal(listed.tools.length, count, name);
      assert.equal(listed.nextCursor, undefined);
      golden(name, await rawStdioList(exposure), listed);
      await rejectsWith(client.request({ method: 'tools/list', params: { cursor: '' } }, anyResult), -32602,
                        'this tool catalog has no next cursor');
    } finally {
      await client.close();
    }
  }
});

check('stdio: tool calls, domains and refusals', async () => {
  const client = await stdioClient();
  try {
    errorResult(await client.callTool({ name: 'kiv_change_status', arguments: { request_id: 'r', kind: 'create' } }),
                NO_STORE);
    errorResult(await client.callTool({ name: 'kiv_change',
                                        arguments: { child_tool: 'kiv_change_status', arguments: { request_id: 'r', kind: 'create' } } }),
                NO_STORE);
    await rejectsWith(client.callTool({ name: 'kiv_nope', arguments: {} }), -32601, 'unknown KIV tool');

    const evidence = await client.callTool({ name: 'kiv_evidence', arguments: {} });
    assert.equal(evidence.isError, false);
    const manifest = evidence.structuredContent;
    assert.equal(manifest.child_total, 2);
    assert.deepEqual(manifest.children.map((c) => [c.name, c.read_only]),
                     [['kiv_event_append', false], ['kiv_evidence_record', false]]);
    assert.equal(manifest.usage, 'Call this domain again with child_tool and arguments.');
    assert.deepEqual(JSON.parse(evidence.content[0].text), manifest);

    await rejectsWith(client.callTool({ name: 'kiv_work', arguments: { child_tool: 'kiv_search', arguments: {} } }),
                      -32602, 'child_tool is not a member of this domain');
    await rejectsWith(client.callTool({ name: 'kiv_work', arguments: { child_tool: 'kiv_work_graph' } }),
                      -32602, 'provide both child_tool and arguments, or neither for discovery');
  } finally {
    await client.close();
  }
});

check('stdio: the handler table', async () => {
  const client = await stdioClient();
  try {
    assert.deepEqual(await client.ping(), {});
    assert.deepEqual(await client.listResources(), { resources: [] });
    await rejectsWith(client.readResource({ uri: 'file:///x' }), -32601, 'resources/read');
    await rejectsWith(client.request({ method: 'foo/bar', params: {} }, anyResult), -32601, 'foo/bar');
    await rejectsWith(client.request({ method: 'server/discover', params: {} }, anyResult), -32602,
                      'request _meta is missing or has malformed required fields: ' +
                      'io.modelcontextprotocol/protocolVersion, io.modelcontextprotocol/clientCapabilities');
    await assert.rejects(
      client.request({ method: 'ping', params: { _meta: { 'io.modelcontextprotocol/protocolVersion': '2025-01-01' } } },
                     anyResult),
      (e) => {
        assert.equal(e.code, -32022);
        assert.deepEqual(e.data, { requested: '2025-01-01',
                                   supported: ['2024-11-05', '2025-03-26', '2025-06-18', '2025-11-25', '2026-07-28'] });
        return true;
      });
  } finally {
    await client.close();
  }
});

check('http: shared listings and the project rules', async () => {
  await withHttp('', async (client, port) => {
    assert.equal(client.getInstructions(), SHARED_INSTRUCTIONS);
    assert.equal(Buffer.byteLength(SHARED_INSTRUCTIONS), 1002);
    const listed = await client.listTools();
    assert.equal(listed.tools.length, 10);
    golden('shared_grouped', await rawHttpList(port), listed);

    errorResult(await client.callTool({ name: 'kiv_work_get', arguments: { work: 'W-1' } }),
                { code: 'InvalidInput', message: 'invalid input: shared MCP calls require an explicit project key' });
    errorResult(await client.callTool({ name: 'kiv_work_transition', arguments: { project: 'p' } }),
                { code: 'RuleViolation', message: 'rule violation: project access denied' });
    // The project has neither a manifest nor a catalog: whether it is organised in workstreams cannot be proven.
    errorResult(await client.callTool({ name: 'kiv_session_get', arguments: { project: 'p', session: '01J0000000000000000000SES1' } }),
                { code: 'SourceStale', message: 'source is stale: workstream boundary cannot be verified; the project ' +
                                                 'operator must check sources and explicitly reindex' });
    await rejectsWith(client.callTool({ name: 'kiv_projects_list', arguments: { x: 1 } }), -32602,
                      'project catalog takes no arguments');
    const projects = await client.callTool({ name: 'kiv_projects_list', arguments: {} });
    assert.deepEqual(projects.structuredContent.projects, [{ access: 'read', key: 'p', project_id: PROJECT_ID }]);

    const query = (await client.callTool({ name: 'kiv_query', arguments: { project: 'p' } })).structuredContent;
    assert.equal(query.child_total, 4);
    for (const child of query.children) {
      assert.equal(child.read_only, true);
      assert.ok(child.input_schema.required.includes('project'), child.name);
    }

    for (const [asked, agreed] of [['2024-11-05', '2024-11-05'], ['2026-07-28', '2025-11-25']]) {
      const r = await request(port, { headers: jsonHeaders, body: JSON.stringify({ jsonrpc: '2.0', id: 1,
        method: 'initialize', params: { protocolVersion: asked, capabilities: {}, clientInfo: { name: 'raw', version: '1' } } }) });
      assert.equal(JSON.parse(r.body).result.protocolVersion, agreed);
    }
  });
  await withHttp('flat', async (client, port) => {
    const listed = await client.listTools();
    assert.equal(listed.tools.length, 34);
    golden('shared_flat', await rawHttpList(port), listed);
  });
});

await runChecks(checks);
