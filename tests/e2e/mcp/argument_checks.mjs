// End-to-end checks of what kiv-mcp answers arguments that do not fit a tool, with the npm SDK client over
// stdio and HTTP: the one schema error names the first member that failed and what it takes, a long value
// comes back bounded, every argument the reader takes only as an identifier publishes the identifier's
// pattern (and none other does), and a null `conversation` is no selector at all.
// Usage: node argument_checks.mjs KIV_MCP STORE_FIXTURE
import assert from 'node:assert/strict';
import { registryText, runChecks, tempDir, writeFile } from './server_support.mjs';
import { errorResult, httpClient, ledgerProject, ok, withHttpServer, withStdio as withStdioOf }
  from './tool_support.mjs';

const [binary, fixture] = process.argv.slice(2);
if (!binary || !fixture) {
  console.error('usage: node argument_checks.mjs KIV_MCP STORE_FIXTURE');
  process.exit(2);
}

const checks = [];
const check = (name, fn) => checks.push({ name, fn });

const PROJECT_ID = '01J0000000000000000000ARG1';
const TOKEN = 'a'.repeat(24) + 'kiv-mcp-alice-token';
const SCHEMA = 'invalid input: tool arguments do not match the tool schema';
const ULID_EXPECTED = 'a ULID: 26 Crockford base-32 characters';
const ULID_PATTERN = '^[0-7][0-9A-HJKMNP-TV-Za-hjkmnp-tv-z]{25}$';

const withStdio = (project, fn) => withStdioOf(binary, project, fn);

// The schema error with these details, its message as the tool schema fixes it, or as the rule that reads
// the member before any tool words it.
function mismatch(result, details, message = SCHEMA) {
  errorResult(result, 'InvalidInput', message);
  assert.deepEqual(result.structuredContent.details, details);
}

const isText = (schema) => schema && (schema.type === 'string' ||
  (Array.isArray(schema.type) && schema.type.includes('string')));

check('a mismatch names its first member, what it takes and what stood there, over stdio and HTTP', async () => {
  const project = ledgerProject(fixture, PROJECT_ID, 'arg-details');
  const answers = async (client) => {
    const call = (name, args) => client.callTool({ name, arguments: args });
    mismatch(await call('kiv_session_get', { session: 'nope' }),
             { member: '/session', expected: ULID_EXPECTED, found: 'string "nope"' });
    mismatch(await call('kiv_work_get', {}), { member: '/work', expected: 'a required member' });
    const extra = (await call('kiv_work_ready', { limit: 1, verbose: true })).structuredContent.details;
    assert.equal(extra.member, '/verbose');
    assert.equal(extra.found, 'an unknown member');
    mismatch(await call('kiv_work_ready', { limit: '3' }),
             { member: '/limit', expected: 'an integer', found: 'string "3"' });
    const long = 'x'.repeat(300);
    mismatch(await call('kiv_session_reply', { wait: long, expected_revision: 0, reply: 'r' }),
             { member: '/wait', expected: ULID_EXPECTED, found: `string "${'x'.repeat(64)}"... (300 bytes)` });
    assert.equal(JSON.stringify((await call('kiv_session_reply', { wait: long, expected_revision: 0, reply: 'r' })))
      .includes(long), false);
  };
  await withStdio(project, answers);
  const dir = tempDir('arg-details-http');
  const registry = writeFile(dir, 'registry.toml', registryText({
    projects: [{ key: 'p', root: project, id: PROJECT_ID }],
    clients: [{ id: 'alice', tokenEnv: 'KIV_ALICE_TOKEN', read: ['p'] }] }));
  await withHttpServer(binary, registry, { KIV_ALICE_TOKEN: TOKEN }, async (port) => {
    const client = await httpClient(port, TOKEN);
    try {
      mismatch(await client.callTool({ name: 'kiv_session_get', arguments: { project: 'p', session: 'nope' } }),
               { member: '/session', expected: ULID_EXPECTED, found: 'string "nope"' });
      mismatch(await client.callTool({ name: 'kiv_work_ready', arguments: { project: 'p', limit: -1 } }),
               { member: '/limit', expected: 'at least 1', found: 'integer `-1`' });
    } finally {
      await client.close();
    }
  });
});

check('every argument read only as an identifier publishes the pattern, and no other does', async () => {
  const project = ledgerProject(fixture, PROJECT_ID, 'arg-patterns');
  await withStdio(project, async (client) => {
    const { tools } = await client.listTools();
    // The grouped listing names the children; their schemas come from each domain's manifest.
    const children = [];
    for (const domain of tools) {
      const manifest = ok(await client.callTool({ name: domain.name, arguments: {} }));
      for (const child of manifest.children) children.push(child);
    }
    assert.equal(children.length, 32);
    let identifiers = 0;
    const wrong = [];
    for (const { name, input_schema: schema } of children) {
      for (const [property, given] of Object.entries(schema.properties)) {
        if (!isText(given)) continue;
        const answer = await client.callTool({ name, arguments: { [property]: 'nope' } });
        const details = answer.isError ? answer.structuredContent.details : undefined;
        const wantsIdentifier = details?.member === `/${property}` && details?.expected === ULID_EXPECTED;
        if (wantsIdentifier) identifiers += 1;
        if ((given.pattern === ULID_PATTERN) !== wantsIdentifier)
          wrong.push(`${name}.${property} ${wantsIdentifier ? 'reads only an identifier but publishes no pattern'
                                                           : 'publishes the identifier pattern but reads any text'}`);
      }
    }
    assert.deepEqual(wrong, []);
    assert.ok(identifiers >= 10, `only ${identifiers} identifier arguments found`);
  });
});

check('a null conversation is no selector: the session or the tool\'s own default decides', async () => {
  const project = ledgerProject(fixture, PROJECT_ID, 'arg-null-conversation');
  await withStdio(project, async (client) => {
    const call = (name, args) => client.callTool({ name, arguments: args });
    const revision = ok(await call('kiv_work_ready', { limit: 1 })).project_revision;
    const started = ok(await call('kiv_session_start', {
      work: 'W-01', conversation: 'c1', agent: 'a', provider: 'p', model: 'm', expected_revision: revision }));
    const id = started.session.id;
    assert.equal(ok(await call('kiv_session_get', { session: id, conversation: null })).session.id, id);
    assert.deepEqual(await call('kiv_context_compile', { work: 'W-01', conversation: null }),
                     await call('kiv_context_compile', { work: 'W-01' }));
    // Null stands for absent, so naming neither is what it was without the member.
    const neither = await call('kiv_session_get', {});
    const nulled = await call('kiv_session_get', { conversation: null });
    assert.deepEqual(nulled, neither);
    mismatch(await call('kiv_session_get', { conversation: 7 }),
             { member: '/conversation', expected: 'a string or null', found: 'integer `7`' },
             'invalid input: conversation must be a string');
    // Both selectors null name neither, and the refusal says to give one of the two.
    mismatch(await call('kiv_session_get', { session: null, conversation: null }),
             { member: '/session', expected: 'a member named `session` or `conversation` that is not null',
               found: 'null' });
  });
});

await runChecks(checks);
