// End-to-end checks of kiv-mcp's project read tools with the npm SDK client,
// over stdio and over HTTP with a bearer token, on a project whose YAML work
// ledger the store fixture indexed (twelve ready items and one blocked by a
// missing dependency).
// Usage: node project_tool_checks.mjs KIV_MCP STORE_FIXTURE
import assert from 'node:assert/strict';
import { appendFileSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { registryText, runChecks, tempDir, writeFile } from './server_support.mjs';
import { boundRefusal, errorResult, httpClient, ledgerProject, schemaRefusal, withHttpServer,
         withStdio as withStdioOf } from './tool_support.mjs';

const SOURCE_SHA = 'source_sha must be a full source hash';

const [binary, fixture] = process.argv.slice(2);
if (!binary || !fixture) {
  console.error('usage: node project_tool_checks.mjs KIV_MCP STORE_FIXTURE');
  process.exit(2);
}

const checks = [];
const check = (name, fn) => checks.push({ name, fn });

const TOKEN = 'p'.repeat(24) + 'kiv-mcp-project-token';
const PROJECT_ID = '01J0000000000000000000PRJ1';

const withStdio = (project, fn) => withStdioOf(binary, project, fn);

async function withHttp(project, fn) {
  const registry = writeFile(tempDir('project-http'), 'registry.toml', registryText({
    projects: [{ key: 'p', root: project, id: PROJECT_ID }],
    clients: [{ id: 'reader', tokenEnv: 'KIV_PROJECT_TOKEN', read: ['p'] }] }));
  await withHttpServer(binary, registry, { KIV_PROJECT_TOKEN: TOKEN }, async (port) => {
    const client = await httpClient(port, TOKEN);
    try {
      await fn(client);
    } finally {
      await client.close();
    }
  });
}

function freshRead(result) {
  assert.equal(result.isError, false, JSON.stringify(result.structuredContent));
  const value = result.structuredContent;
  assert.equal(value.freshness_basis, 'source_verified_readonly');
  assert.equal(value.read_only, true);
  assert.equal(value.source_refresh_performed, false);
  assert.deepEqual(value.source_issues, []);
  assert.equal(value.snapshot.project_revision, value.project_revision);
  assert.equal(value.snapshot.storage, 'private_memory');
  return value;
}

// The reads each transport answers alike; `extra` is what the transport adds to every call.
async function readsAnswer(client, extra) {
  const call = (name, args) => client.callTool({ name, arguments: { ...extra, ...args } });

  const ready = freshRead(await call('kiv_work_ready', {}));
  assert.equal(ready.ready.length, 10);
  assert.equal(ready.ready_total, 12);
  assert.equal(ready.truncated, true);
  assert.equal(ready.blocked_total, 1);
  assert.equal(ready.blocked_sample[0].external_key, 'B-1');
  assert.ok(ready.queue_basis.startsWith('new claims only;'));
  assert.equal(freshRead(await call('kiv_work_ready', { limit: 100 })).truncated, false);
  // A limit the record reads is refused in the ready limit's words; one it cannot read is the schema's.
  boundRefusal(await call('kiv_work_ready', { limit: 0 }), '/limit', 'at least 1', 'ready limit must be 1..100');
  schemaRefusal(await call('kiv_work_ready', { limit: -1 }), '/limit', 'at least 1');
  boundRefusal(await call('kiv_work_ready', { limit: 101 }), '/limit', 'at most 100', 'ready limit must be 1..100');

  const full = freshRead(await call('kiv_project_status', { view: 'full' }));
  assert.equal(full.total, 13);
  assert.equal(full.ready_count, 12);
  assert.equal(full.project_id, PROJECT_ID);
  freshRead(await call('kiv_project_status', {}));
  freshRead(await call('kiv_project_status', { view: 'summary', work: ['W-01'] }));
  errorResult(await call('kiv_project_status', { view: 'full', work: ['W-01'] }), 'InvalidInput',
              'invalid input: view must be action, full or summary; scopes require action or summary');
  boundRefusal(await call('kiv_project_status', { source_sha: 'abc' }), '/source_sha',
               'a full source hash of 40 or 64 hexadecimal digits', SOURCE_SHA);

  const search = freshRead(await call('kiv_search', { text: 'Item', kind: 'work' }));
  assert.equal(search.query.kind, 'work_item');
  assert.ok(search.hits.length > 0);
  boundRefusal(await call('kiv_search', { limit: 0 }), '/limit', 'at least 1', 'search limit must be 1..100');

  const detail = freshRead(await call('kiv_work_get', { work: 'B-1' }));
  assert.deepEqual(detail.missing_dependencies, ['GONE-1']);
  assert.equal(detail.work.external_key, 'B-1');
  assert.equal(detail.work.ready, false);
  boundRefusal(await call('kiv_work_get', { work: 'B-1', source_sha: 'abc' }), '/source_sha',
               'a full source hash of 40 or 64 hexadecimal digits', SOURCE_SHA);

  // The fixture's items support no goal, so their context has required gaps. The work is named
  // detached from any session, as a shared call must.
  const compiled = await call('kiv_context_compile', { work: 'W-01', detached: true });
  assert.equal(compiled.isError, true);
  assert.equal(compiled.structuredContent.ok, false);
  assert.equal(compiled.structuredContent.error.code, 'ContextIncomplete');
  assert.equal(compiled.structuredContent.freshness_basis, 'source_verified_readonly');
  assert.equal('source_warnings' in compiled.structuredContent, false);
  errorResult(await call('kiv_context_compile', { work: 'W-01', detached: true, checkpoint: '01J0000000000000000000CHK1',
                                                  after_revision: 1 }),
              'InvalidInput', 'invalid input: use checkpoint or after_revision, not both');

  const assessed = freshRead(await call('kiv_work_assess', { work: 'W-01' }));
  assert.ok(assessed.contract_fingerprint.startsWith('sha256:'));
  const stage = await call('kiv_work_prepare', { work: 'W-01' });
  assert.equal(stage.structuredContent.error.code, 'ContextIncomplete');
  assert.equal('guidance' in stage.structuredContent, false);
  const action = await call('kiv_work_prepare', { work: 'W-01', response_view: 'action' });
  assert.ok('guidance' in action.structuredContent);

  const graph = freshRead(await call('kiv_work_graph', { roots: ['B-1'] }));
  assert.deepEqual(graph.roots, ['B-1']);
  errorResult(await call('kiv_work_graph', { limit: null }), 'InvalidInput',
              'invalid input: tool arguments do not match the tool schema');
}

check('the reads answer over stdio on the indexed ledger', async () => {
  await withStdio(ledgerProject(fixture, PROJECT_ID, 'reads-stdio'), (client) => readsAnswer(client, {}));
});

check('the reads answer over HTTP with a read grant; writes need a write grant', async () => {
  await withHttp(ledgerProject(fixture, PROJECT_ID, 'reads-http'), async (client) => {
    await readsAnswer(client, { project: 'p' });
    errorResult(await client.callTool({ name: 'kiv_event_append',
                                        arguments: { project: 'p', request_id: 'r1', expected_revision: 1,
                                                     event_type: 'note.added', summary: 's' } }),
                'RuleViolation', 'rule violation: project access denied');
  });
});

// An error that names a long value the caller sent shows its first 64 bytes
// and its length, in the text and the structured content alike.
check('an error names a long argument by its first 64 bytes and its length', async () => {
  await withStdio(ledgerProject(fixture, PROJECT_ID, 'echo'), async (client) => {
    for (const [name, args, prefix] of [
      ['kiv_work_ready', { branch: 'b'.repeat(1000000) }, 'not found: work branch '],
      ['kiv_work_get', { work: 'W\u00e9'.repeat(3000) }, 'not found: WorkItem '],
    ]) {
      const r = await client.callTool({ name, arguments: args });
      const value = Object.values(args)[0];
      const shown = value.slice(0, Buffer.from(value).subarray(0, 64).toString('utf8').replace(/\uFFFD$/, '').length);
      assert.equal(r.isError, true, name);
      assert.equal(r.structuredContent.message, `${prefix}${shown}... (${Buffer.byteLength(value)} bytes)`);
      assert.deepEqual(JSON.parse(r.content[0].text), r.structuredContent);
      assert.ok(JSON.stringify(r).length < 1000, name);
    }
  });
});

check('a status of a project that cannot be opened is its organization, marked as an error', async () => {
  const bare = tempDir('bare');
  await withStdio(bare, async (client) => {
    const result = await client.callTool({ name: 'kiv_project_status', arguments: {} });
    assert.equal(result.isError, true);
    const value = result.structuredContent;
    assert.equal(value.ok, false);
    assert.equal(value.read_only, true);
    assert.equal(value.total, null);
    assert.equal(value.error.code, 'NotFound');
    assert.equal(value.source_refresh_performed, false);
    assert.equal(value.organization.gaps[0].code, 'not_initialized');
    boundRefusal(await client.callTool({ name: 'kiv_project_status', arguments: { source_sha: 'abc' } }),
                 '/source_sha', 'a full source hash of 40 or 64 hexadecimal digits', SOURCE_SHA);
  });
  // A manifest without a store, as a fresh clone has: init takes the manifest up, and the status says so.
  mkdirSync(join(bare, '.kiv'));
  writeFileSync(join(bare, '.kiv', 'project.toml'), '[project]\nname = "x"\n\n[[sources]]\ndomain = "plan"\n' +
                'role = "primary"\npath = "PLAN.md"\nadapter = "markdown-heading-v1"\n');
  await withStdio(bare, async (client) => {
    const value = (await client.callTool({ name: 'kiv_project_status', arguments: {} })).structuredContent;
    assert.equal(value.organization.state, 'not_initialized');
    assert.equal(value.organization.gaps[0].code, 'not_initialized');
    assert.match(value.next_action, /run kiv init --accept/);
    assert.deepEqual(value.organization.actions.map((a) => a.id), ['init', 'recheck']);
  });
  // A manifest that does not hold is the sources' error to repair first.
  writeFileSync(join(bare, '.kiv', 'project.toml'), '[project]\nname = "x"\n');
  await withStdio(bare, async (client) => {
    const value = (await client.callTool({ name: 'kiv_project_status', arguments: {} })).structuredContent;
    assert.equal(value.organization.gaps[0].code, 'source_unreadable');
  });
});

check('after a ledger edit every read is stale and the store keeps its revision', async () => {
  const project = ledgerProject(fixture, PROJECT_ID, 'stale');
  await withStdio(project, async (client) => {
    const before = freshRead(await client.callTool({ name: 'kiv_work_ready', arguments: {} })).project_revision;
    const ledger = readFileSync(join(project, 'work.yaml'));
    appendFileSync(join(project, 'work.yaml'), '  - {id: N-1, title: New, status: ready, acceptance: [Done]}\n');
    const stale = 'source is stale: source files or mappings differ from their indexed projection; run kiv source ' +
                  'reindex and inspect again';
    for (const [name, args] of [['kiv_work_ready', {}], ['kiv_search', {}], ['kiv_work_graph', {}],
                                ['kiv_work_get', { work: 'W-01' }], ['kiv_context_compile', { work: 'W-01' }],
                                ['kiv_work_assess', { work: 'W-01' }], ['kiv_work_prepare', { work: 'W-01' }],
                                ['kiv_completion_prepare', { work: 'W-01', report: 'r.json', evidence_key: 'E-1',
                                                             source_sha: 'a'.repeat(40), level: 'locally_verified' }]]) {
      errorResult(await client.callTool({ name, arguments: args }), 'SourceStale', stale);
    }
    // A status that cannot be read still answers, with the failure inside.
    const status = await client.callTool({ name: 'kiv_project_status', arguments: {} });
    assert.equal(status.isError, true);
    assert.deepEqual(status.structuredContent.error, { code: 'SourceStale', message: stale });
    writeFileSync(join(project, 'work.yaml'), ledger);
    const after = freshRead(await client.callTool({ name: 'kiv_work_ready', arguments: {} })).project_revision;
    assert.equal(after, before);
  });
});

check('completion preparation reads a report inside the project and refuses any other file', async () => {
  const project = ledgerProject(fixture, PROJECT_ID, 'completion-prepare');
  const sha = 'a'.repeat(40);
  const report = JSON.stringify({ version: 1, work_item: 'W-01', source_sha: sha, command: 'make test', scope: ['src'],
                                  verified_at: Date.now() - 1000,
                                  checks: [{ name: 'unit', passed: true, details: 'ok', criteria: ['Done'] }] });
  mkdirSync(join(project, 'reports'));
  writeFileSync(join(project, 'reports', 'r.json'), report);
  writeFileSync(join(project, '.kiv', 'workspace-credentials.json'), report);
  writeFileSync(join(project, '..', 'x.json'), report);
  symlinkSync('/etc/hostname', join(project, 'reports', 'out.json'));
  await withStdio(project, async (client) => {
    const prepare = (path) => client.callTool({ name: 'kiv_completion_prepare', arguments: {
      work: 'W-01', report: path, evidence_key: 'E-1', source_sha: sha, level: 'locally_verified' } });
    const outside = 'rule violation: registered file is outside project and authorized roots';
    for (const path of ['/etc/hostname', '../x.json', 'reports/out.json'])
      errorResult(await prepare(path), 'RuleViolation', outside);
    errorResult(await prepare('.kiv/workspace-credentials.json'), 'EvidenceMissing',
                'required evidence missing: completion report cannot be the changing source or mutable runtime state');

    const prepared = freshRead(await prepare('reports/r.json'));
    assert.equal(prepared.stage, 'report_validated');
    assert.equal(prepared.completion_claimed, false);
    assert.equal(prepared.evidence.sha256, prepared.report_sha256);
    assert.deepEqual(prepared.completion.acceptance, [{ criterion: 'Done', evidence: ['E-1'] }]);
  });
});

await runChecks(checks);
