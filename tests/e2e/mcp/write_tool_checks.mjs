// End-to-end checks of kiv-mcp's write tools and identified writes with the
// npm SDK client: event append over stdio and HTTP, the receipts of a write
// that carries a request_id (replay, conflicting reuse, inspection), and a
// crash run in which the server is killed with SIGKILL at random moments
// while identified appends run, then restarted: no request is ever applied
// twice, and every unknown outcome can be recovered or inspected.
// Usage: node write_tool_checks.mjs KIV_MCP STORE_FIXTURE
// KIV_MCP_CRASH_APPENDS sets the number of appends of the crash run (20).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { appendFileSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { registryText, runChecks, stdioAnswers, tempDir, writeFile } from './server_support.mjs';
import { boundRefusal, errorResult, httpClient, ledgerProject, ok, schemaRefusal, stdioClient as stdioClientOf,
         withHttpServer, withStdio as withStdioOf } from './tool_support.mjs';

const [binary, fixture] = process.argv.slice(2);
if (!binary || !fixture) {
  console.error('usage: node write_tool_checks.mjs KIV_MCP STORE_FIXTURE');
  process.exit(2);
}
const CRASH_APPENDS = Number(process.env.KIV_MCP_CRASH_APPENDS ?? 20);

const checks = [];
const check = (name, fn) => checks.push({ name, fn });

const TOKEN = 'w'.repeat(24) + 'kiv-mcp-write-token';
const OTHER_TOKEN = 'o'.repeat(24) + 'kiv-mcp-other-token';
const PROJECT_ID = '01J0000000000000000000WRT1';
const SCHEMA = 'invalid input: tool arguments do not match the tool schema';

const stdioClient = (project) => stdioClientOf(binary, project);
const withStdio = (project, fn) => withStdioOf(binary, project, fn);

async function revisionOf(client, extra = {}) {
  return ok(await client.callTool({ name: 'kiv_work_ready', arguments: { ...extra, limit: 1 } })).project_revision;
}

check('an unidentified append writes one event at the next revision', async () => {
  const project = ledgerProject(fixture, PROJECT_ID, 'append');
  await withStdio(project, async (client) => {
    const r = await revisionOf(client);
    const appended = ok(await client.callTool({ name: 'kiv_event_append', arguments: {
      expected_revision: r, event_type: 'note.added', summary: 'first note', work: 'W-01' } }));
    assert.equal(appended.project_revision, r + 1);
    assert.equal(appended.freshness_basis, 'source_refresh');
    assert.equal(appended.source_refresh_performed, true);
    assert.equal(appended.event.importance, 'normal');
    assert.deepEqual(appended.event.payload, {});
    assert.equal(appended.event.project_revision, r + 1);

    boundRefusal(await client.callTool({ name: 'kiv_event_append', arguments: {
      expected_revision: r + 1, event_type: 'note.added', summary: 's', payload: { mcp_operation_id: 'x' } } }),
                 '/payload/mcp_operation_id', undefined, 'MCP operation correlation is reserved for the runtime');
    errorResult(await client.callTool({ name: 'kiv_event_append', arguments: {
      expected_revision: r, event_type: 'note.added', summary: 's' } }),
                'RevisionConflict', `revision conflict: expected ${r}, actual ${r + 1}`);
    errorResult(await client.callTool({ name: 'kiv_event_append', arguments: {
      expected_revision: r + 1, event_type: 'note.added', summary: 's', extra: 1 } }), 'InvalidInput', SCHEMA);
    assert.equal(await revisionOf(client), r + 1);

    const complete = { work: 'W-01', action: 'complete', session: '01J0000000000000000000SES1',
                       expected_revision: r + 1, reason: 'done' };
    errorResult(await client.callTool({ name: 'kiv_work_transition', arguments: { ...complete, summary: 's' } }),
                'InvalidInput', 'invalid input: complete uses only reason and completion bindings, not progress fields');
    errorResult(await client.callTool({ name: 'kiv_work_transition', arguments: complete }),
                'EvidenceMissing', 'required evidence missing: complete requires an acceptance-to-evidence mapping');
    schemaRefusal(await client.callTool({ name: 'kiv_work_transition', arguments: {
      ...complete, action: 'progress', completion: [1, 'abc', 'released', []] } }), '/completion', 'an object or null');
    errorResult(await client.callTool({ name: 'kiv_work_transition', arguments: {
      ...complete, action: 'progress', completion: { version: 1, source_sha: 'a'.repeat(40), acceptance: [{ criterion: 'c', evidence: ['E-1'] }] } } }),
                'InvalidInput', 'invalid input: only complete accepts completion bindings');

    // A write refreshes the sources before it writes: what the refresh
    // committed stays, and the revision the caller read is then stale.
    appendFileSync(join(project, 'work.yaml'), '  - {id: N-1, title: New, status: ready, acceptance: [Done]}\n');
    const refreshed = await client.callTool({ name: 'kiv_event_append', arguments: {
      expected_revision: r + 1, event_type: 'note.added', summary: 'after the edit' } });
    const now = await revisionOf(client);
    assert.ok(now > r + 1);
    errorResult(refreshed, 'RevisionConflict', `revision conflict: expected ${r + 1}, actual ${now}`);
    assert.equal(ok(await client.callTool({ name: 'kiv_event_append', arguments: {
      expected_revision: now, event_type: 'note.added', summary: 'after the edit' } })).project_revision, now + 1);
  });
});

// The texts a payload file is judged by on the command line get the same verdict as a tool's payload.
check('a payload gets the verdict its texts get on every road', async () => {
  const project = ledgerProject(fixture, PROJECT_ID, 'verdicts');
  await withStdio(project, async (client) => {
    let at = await revisionOf(client);
    for (const [detail, accepted] of [['password=', true],
                                      ['interface C { password: string; token?: string | null }', true],
                                      [`private_key: ${'a'.repeat(64)}`, false],
                                      [`encryption_key: ${'a'.repeat(64)}`, false]]) {
      const answer = await client.callTool({ name: 'kiv_event_append', arguments: {
        expected_revision: at, event_type: 'note.added', summary: 's', payload: { detail } } });
      if (accepted) {
        ok(answer);
        at += 1;
      } else {
        assert.equal(answer.structuredContent.code, 'RuleViolation', detail);
      }
    }
    assert.equal(await revisionOf(client), at);
  });
});

check('an identified append leaves receipts around its event and replays', async () => {
  await withStdio(ledgerProject(fixture, PROJECT_ID, 'identified'), async (client) => {
    const e = await revisionOf(client);
    const args = { request_id: 'r1', expected_revision: e, event_type: 'note.added', summary: 'once', payload: { count: 1, detail: 'd' } };
    const first = ok(await client.callTool({ name: 'kiv_event_append', arguments: args }));
    assert.equal(first.event.project_revision, e + 2);
    assert.equal(first.event.payload.mcp_operation_id, first.operation.id);
    assert.equal(first.project_revision, e + 3);
    assert.equal(first.receipt_project_revision, e + 3);
    assert.equal(first.domain_project_revision, e + 2);
    assert.deepEqual(first.operation, { id: first.operation.id, replayed: false, request_id: 'r1', status: 'finished' });

    const reordered = { payload: { detail: 'd', count: 1 }, summary: 'once', event_type: 'note.added', expected_revision: e, request_id: 'r1' };
    const again = ok(await client.callTool({ name: 'kiv_event_append', arguments: reordered }));
    assert.equal(again.operation.replayed, true);
    assert.deepEqual(again.event, first.event);
    assert.equal(await revisionOf(client), e + 3);

    errorResult(await client.callTool({ name: 'kiv_event_append', arguments: { ...args, summary: 'other' } }),
                'SourceConflict', 'source fingerprint conflict: request_id was already used with different arguments');

    const seen = ok(await client.callTool({ name: 'kiv_operation_get', arguments: { request_id: 'r1' } }));
    assert.equal(seen.outcome, 'recorded');
    assert.equal(seen.operation.status, 'finished');
    assert.equal(seen.operation.expected_revision, e);
    assert.equal(seen.operation.started_revision, e + 1);
    assert.equal(seen.operation.result.project_revision, e + 3);
    assert.deepEqual(seen.domain_receipts.map((d) => d.project_revision), [e + 2]);
    errorResult(await client.callTool({ name: 'kiv_operation_get', arguments: { request_id: 7 } }), 'InvalidInput', SCHEMA);
    errorResult(await client.callTool({ name: 'kiv_operation_get', arguments: { request_id: 'r1', x: 1 } }),
                'InvalidInput', SCHEMA);
    errorResult(await client.callTool({ name: 'kiv_operation_get', arguments: { request_id: 'nope' } }),
                'NotFound', 'not found: MCP request');

    boundRefusal(await client.callTool({ name: 'kiv_event_append', arguments: {
      request_id: 'x'.repeat(257), expected_revision: e + 3, event_type: 'note.added', summary: 's' } }),
                 '/request_id', 'a string of at most 256 characters', 'invalid MCP request identity');
    // A refused run is recorded too, and replays as the same refusal.
    const refused = await client.callTool({ name: 'kiv_event_append', arguments: {
      request_id: 'r2', expected_revision: e + 3, event_type: 'note.added', summary: 's', work: 'NOPE-1' } });
    assert.equal(refused.isError, true);
    assert.equal(refused.structuredContent.operation.status, 'finished');
    const replayedRefusal = await client.callTool({ name: 'kiv_event_append', arguments: {
      request_id: 'r2', expected_revision: e + 3, event_type: 'note.added', summary: 's', work: 'NOPE-1' } });
    assert.equal(replayedRefusal.isError, true);
    assert.equal(replayedRefusal.structuredContent.operation.replayed, true);
    assert.equal(replayedRefusal.structuredContent.code, refused.structuredContent.code);
  });
});

check('a block transition changes the ledger once and replays by its request_id', async () => {
  const project = ledgerProject(fixture, PROJECT_ID, 'transition');
  const session = execFileSync(fixture, [project, 'session', 'W-01']).toString().trim();
  await withStdio(project, async (client) => {
    const transition = (args) => client.callTool({ name: 'kiv_work_transition', arguments: {
      work: 'W-01', session, reason: 'waiting on the build server', ...args } });
    const started = ok(await transition({ action: 'progress', next_action: 'run the build',
                                           expected_revision: await revisionOf(client) }));
    assert.equal(started.proposal.status, 'applied');

    const args = { action: 'block', blocker: 'build server down', request_id: 'b1',
                   expected_revision: await revisionOf(client) };
    const first = ok(await transition(args));
    assert.equal(first.ok, true);
    assert.equal(first.event.event_type, 'work.blocked');
    assert.equal(first.write_outcome, 'applied');
    assert.deepEqual(first.operation, { id: first.operation.id, replayed: false, request_id: 'b1', status: 'finished' });
    const ledger = readFileSync(join(project, 'work.yaml'), 'utf8');
    assert.match(ledger, /blocked/);
    assert.match(ledger, /build server down/);
    const revision = await revisionOf(client);

    const again = ok(await transition(args));
    assert.equal(again.operation.replayed, true);
    assert.deepEqual(again.event, first.event);
    assert.equal(await revisionOf(client), revision);
    assert.equal(readFileSync(join(project, 'work.yaml'), 'utf8'), ledger);
    const seen = ok(await client.callTool({ name: 'kiv_operation_get', arguments: { request_id: 'b1' } }));
    assert.equal(seen.outcome, 'recorded');
  });
});

// Each write tool and both operation tools answer on the fixture as an agent
// would call them, every write identified; `extra` is what the transport adds
// to every call.
async function writesAnswer(client, project, extra) {
  const call = (name, args) => client.callTool({ name, arguments: { ...extra, ...args } });
  // The session is bound to the calling client, as a shared call's session must be.
  const session = ok(await call('kiv_session_start', {
    request_id: 's1', work: 'W-02', conversation: 'writes', agent: 'agent', provider: 'prov', model: 'model',
    claim: true, expected_revision: await revisionOf(client, extra) })).session.id;
  let r = await revisionOf(client, extra);
  const finished = (value, requestId) => {
    assert.deepEqual(value.operation, { id: value.operation.id, replayed: false, request_id: requestId,
                                        status: 'finished' });
    assert.equal(value.receipt_project_revision, value.project_revision);
    return value.project_revision;
  };

  const assessed = ok(await call('kiv_work_assess', { work: 'W-02' }));
  const managed = ok(await call('kiv_work_manage', {
    request_id: 'm1', work: 'W-02', session, expected_revision: r, request_key: 'k1',
    contract_fingerprint: assessed.contract_fingerprint,
    observation: { observed_at: Date.now() - 1000, note: 'one outcome', single_outcome: true } }));
  r = finished(managed, 'm1');

  const evidence = ok(await call('kiv_evidence_record', {
    request_id: 'v1', expected_revision: r, external_key: 'E-2', work: 'W-02', evidence_type: 'test_run',
    level: 'implemented', summary: 'unit tests written', locator: 'reports/r.json', scope: ['src'] }));
  assert.equal(evidence.validation_basis, 'caller_supplied_bindings');
  assert.match(evidence.event_id, /^[0-9A-HJKMNP-TV-Z]{26}$/);
  assert.equal(evidence.evidence.external_key, 'E-2');
  assert.equal(evidence.domain_project_revision, r + 2);
  r = finished(evidence, 'v1');

  const progressed = ok(await call('kiv_work_transition', {
    request_id: 't1', work: 'W-02', session, action: 'progress', reason: 'started',
    next_action: 'write the test', expected_revision: r }));
  assert.equal(progressed.proposal.status, 'applied');
  assert.equal(progressed.event.payload.mcp_operation_id, progressed.operation.id);
  r = finished(progressed, 't1');

  const prepared = ok(await call('kiv_completion_prepare', {
    work: 'W-02', report: 'reports/r.json', evidence_key: 'E-3', source_sha: SHA, level: 'locally_verified' }));
  assert.equal(prepared.stage, 'report_validated');
  assert.equal(prepared.freshness_basis, 'source_verified_readonly');
  assert.equal(prepared.project_revision, r);

  // The session's context shows its continuity, and the full status the work it changed.
  const compiled = (await call('kiv_context_compile', { session })).structuredContent;
  assert.deepEqual(compiled.continuity.waits, []);
  assert.equal(compiled.continuity.state, 'available');
  const full = ok(await call('kiv_project_status', { view: 'full' }));
  assert.equal(full.current_total, 1);
  assert.equal(full.current[0].external_key, 'W-02');

  const appended = ok(await call('kiv_event_append', {
    request_id: 'a1', expected_revision: r, event_type: 'note.added', summary: 'noted' }));
  r = finished(appended, 'a1');

  const seen = ok(await call('kiv_operation_get', { request_id: 'a1' }));
  assert.equal(seen.outcome, 'recorded');
  assert.equal(seen.project_revision, r);
  // A recorded outcome is replayed, whatever revision the recovery names.
  const recovered = ok(await call('kiv_operation_recover', { request_id: 'a1', expected_revision: 0 }));
  assert.equal(recovered.operation.replayed, true);
  assert.deepEqual(recovered.event, appended.event);
  assert.equal(await revisionOf(client, extra), r);
}

const SHA = 'a'.repeat(40);

// A project with a passing verification report of W-02 in reports/r.json.
function withReport(project) {
  mkdirSync(join(project, 'reports'));
  writeFileSync(join(project, 'reports', 'r.json'), JSON.stringify({
    version: 1, work_item: 'W-02', source_sha: SHA, command: 'make test', scope: ['src'],
    verified_at: Date.now() - 1000, checks: [{ name: 'unit', passed: true, details: 'ok', criteria: ['Done'] }] }));
  return project;
}

// A batch over stdio whose write member runs but whose whole answer does not
// fit the 4 MiB a batch's answer takes of the 8 MiB of one answer line (its
// members' answers are held until they are joined): the write is answered as
// done, in a short answer that keeps its outcome, the member after it is not
// run, and the event is written once.
check('a batched write whose answer does not fit is answered as done and written once', async () => {
  const project = ledgerProject(fixture, PROJECT_ID, 'batched');
  const lines = (...messages) => [
    JSON.stringify({ jsonrpc: '2.0', id: 0, method: 'initialize', params: { protocolVersion: '2025-03-26' } }),
    JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }),
    ...messages.map((m) => JSON.stringify(m))];
  const call = (id, name, args) => ({ jsonrpc: '2.0', id, method: 'tools/call', params: { name, arguments: args } });
  const readRevision = call('revision', 'kiv_work_ready', { limit: 1 });
  const listing = (id) => ({ jsonrpc: '2.0', id, method: 'tools/list' });
  const first = await stdioAnswers(binary, ['--project', project], lines(listing('l00000'), readRevision));
  const listed = JSON.stringify(first.answers[1]).length;
  const r = first.answers[2].result.structuredContent.project_revision;
  // As many listings as leave the write its own short answer's room, but not its whole answer's.
  const count = Math.floor((4 * 1048576 - 6000) / (listed + 1));
  const append = call('append', 'kiv_event_append', {
    expected_revision: r, event_type: 'note.added', summary: 'batched', payload: { detail: 'batch '.repeat(8000) } });
  const batch = [...Array.from({ length: count }, (_, i) => listing(`l${String(i + 1).padStart(5, '0')}`)), append,
                 { jsonrpc: '2.0', id: 'ping', method: 'ping' }];
  const run = await stdioAnswers(binary, ['--project', project], [...lines(), JSON.stringify(batch),
                                                                  JSON.stringify(readRevision)]);
  assert.equal(run.status, 0, run.stderr);
  const answers = run.answers[1];
  assert.equal(answers.length, count + 2);
  assert.ok(answers.slice(0, count).every((a) => a.result), 'every listing fits');
  const written = answers[count];
  assert.equal(written.id, 'append');
  const kept = ok(written.result);
  assert.equal(kept.project_revision, r + 1);
  assert.ok(kept.answer_omitted.answer_bytes > 80000, JSON.stringify(kept.answer_omitted));
  assert.match(answers[count + 1].error.message, /^not run: /);
  assert.equal(run.answers[2].result.structuredContent.project_revision, r + 1);
});

check('every write tool and both operation tools answer over stdio', async () => {
  const project = withReport(ledgerProject(fixture, PROJECT_ID, 'writes-stdio'));
  await withStdio(project, (client) => writesAnswer(client, project, {}));
});

check('over HTTP a write needs a request_id and another client cannot see it', async () => {
  const project = withReport(ledgerProject(fixture, PROJECT_ID, 'http-writes'));
  const work = tempDir('http-writes-registry');
  const registry = writeFile(work, 'registry.toml', registryText({
    projects: [{ key: 'p', root: project, id: PROJECT_ID }],
    clients: [{ id: 'writer', tokenEnv: 'KIV_WRITE_TOKEN', read: ['p'], more: 'write = ["p"]\n' },
              { id: 'other', tokenEnv: 'KIV_OTHER_TOKEN', read: ['p'], more: 'write = ["p"]\n' }] }));
  await withHttpServer(binary, registry, { KIV_WRITE_TOKEN: TOKEN, KIV_OTHER_TOKEN: OTHER_TOKEN }, async (port) => {
    const writer = await httpClient(port, TOKEN);
    const other = await httpClient(port, OTHER_TOKEN);
    try {
      const r = await revisionOf(writer, { project: 'p' });
      schemaRefusal(await writer.callTool({ name: 'kiv_event_append', arguments: {
        project: 'p', expected_revision: r, event_type: 'note.added', summary: 's' } }),
                    '/request_id', 'a required member');
      const written = ok(await writer.callTool({ name: 'kiv_event_append', arguments: {
        project: 'p', request_id: 'h1', expected_revision: r, event_type: 'note.added', summary: 's' } }));
      assert.equal(written.event.project_revision, r + 2);
      ok(await writer.callTool({ name: 'kiv_operation_get', arguments: { project: 'p', request_id: 'h1' } }));
      errorResult(await other.callTool({ name: 'kiv_operation_get', arguments: { project: 'p', request_id: 'h1' } }),
                  'NotFound', 'not found: MCP request');
      await writesAnswer(writer, project, { project: 'p' });
    } finally {
      await writer.close();
      await other.close();
    }
  });
});

// Every tool argument that names a file (the report a completion is prepared
// from, and the evidence locator that a completion reads back), given a path
// outside the project that exists and one that does not, by its form or
// through a link inside the project: one refusal for both, naming the path as
// given and nothing of where the project lies; over stdio, and over HTTP with
// a read-only token.
check('a file named outside the project gets one answer whether or not it is there', async () => {
  const project = withReport(ledgerProject(fixture, PROJECT_ID, 'outside-files'));
  const elsewhere = tempDir('outside-files-elsewhere');
  writeFileSync(join(elsewhere, 'there.json'), readFileSync(join(project, 'reports', 'r.json')));
  symlinkSync(elsewhere, join(project, 'out'));
  symlinkSync(join(elsewhere, 'there.json'), join(project, 'reports', 'to-there.json'));
  symlinkSync(join(elsewhere, 'nothing.json'), join(project, 'reports', 'to-nothing.json'));
  const away = relative(project, elsewhere);
  const pairs = [[join(elsewhere, 'there.json'), join(elsewhere, 'nothing.json')],
                 [`${away}/there.json`, `${away}/nothing.json`],
                 [`reports/none/../../${away}/there.json`, `reports/none/../../${away}/nothing.json`],
                 ['out/there.json', 'out/nothing.json'],
                 ['reports/to-there.json', 'reports/to-nothing.json'],
                 // Read up to its NUL byte, a path cannot be brought back inside by what follows it.
                 ...[['there.json', 'nothing.json'].map((name) => `${join(elsewhere, name)}\u0000/../../` +
                                                               `${relative(dirname(elsewhere), project)}/reports/r.json`)]];
  const shown = (path) => (path.length <= 64 ? path : `${path.slice(0, 64)}... (${path.length} bytes)`);
  const refused = (result, path) => {
    assert.equal(result.isError, true, JSON.stringify(result.structuredContent));
    assert.deepEqual(result.structuredContent, {
      code: 'RuleViolation', message: 'rule violation: registered file is outside project and authorized roots',
      details: { path: shown(path) } });
    assert.ok(!JSON.stringify(result.structuredContent).includes(project), JSON.stringify(result.structuredContent));
  };
  const prepare = (client, report, extra = {}) => client.callTool({ name: 'kiv_completion_prepare', arguments: {
    ...extra, work: 'W-02', report, evidence_key: 'E-1', source_sha: SHA, level: 'locally_verified' } });
  const digest = createHash('sha256').update(readFileSync(join(elsewhere, 'there.json'))).digest('hex');
  const missingInside = { code: 'Io', message: 'reports/nothing.json: No such file or directory (os error 2)' };

  await withStdio(project, async (client) => {
    const session = ok(await client.callTool({ name: 'kiv_session_start', arguments: {
      work: 'W-02', conversation: 'outside', agent: 'agent', provider: 'prov', model: 'model', claim: true,
      expected_revision: await revisionOf(client) } })).session.id;
    ok(await client.callTool({ name: 'kiv_work_transition', arguments: {
      work: 'W-02', session, action: 'progress', reason: 'started', next_action: 'finish',
      expected_revision: await revisionOf(client) } }));
    // A completion reads back the report of each evidence record it binds.
    const complete = async (locator, key) => {
      ok(await client.callTool({ name: 'kiv_evidence_record', arguments: {
        expected_revision: await revisionOf(client), external_key: key, work: 'W-02', evidence_type: 'test_run',
        level: 'locally_verified', summary: 'tests', locator, sha256: digest, source_sha: SHA, command: 'make test',
        scope: ['src'], verified_at: Date.now() - 1000 } }));
      return client.callTool({ name: 'kiv_work_transition', arguments: {
        work: 'W-02', session, action: 'complete', reason: 'done', expected_revision: await revisionOf(client),
        completion: { version: 1, source_sha: SHA, acceptance: [{ criterion: 'Done', evidence: [key] }] } } });
    };
    let n = 0;
    for (const pair of pairs) {
      for (const path of pair) {
        refused(await prepare(client, path), path);
        refused(await complete(path, `E-OUT-${++n}`), path);
      }
    }
    assert.deepEqual((await prepare(client, 'reports/nothing.json')).structuredContent, missingInside);
    assert.deepEqual((await complete('reports/nothing.json', 'E-MISSING')).structuredContent, missingInside);
  });

  const registry = writeFile(tempDir('outside-files-registry'), 'registry.toml', registryText({
    projects: [{ key: 'p', root: project, id: PROJECT_ID }],
    clients: [{ id: 'reader', tokenEnv: 'KIV_READ_TOKEN', read: ['p'] }] }));
  await withHttpServer(binary, registry, { KIV_READ_TOKEN: TOKEN }, async (port) => {
    const reader = await httpClient(port, TOKEN);
    try {
      for (const pair of pairs) for (const path of pair) refused(await prepare(reader, path, { project: 'p' }), path);
      assert.deepEqual((await prepare(reader, 'reports/nothing.json', { project: 'p' })).structuredContent,
                       missingInside);
    } finally {
      await reader.close();
    }
  });
});

// A write with a wrong argument and a stale expected revision learns of the
// argument first, over stdio and over HTTP, where the identified write's
// receipt would compare the revision.
check('a wrong argument is reported before a stale revision over both transports', async () => {
  const stale = [
    ['kiv_event_append', { expected_revision: 1, event_type: 'note.added', summary: 's', bogus: 1 }],
    ['kiv_work_transition', { expected_revision: 1, work: 'W-02', action: 'progress', reason: 'r', bogus: 1 }],
    ['kiv_evidence_record', { expected_revision: 1, work: 'W-02', evidence_type: 7 }],
  ];
  const project = withReport(ledgerProject(fixture, PROJECT_ID, 'check-order'));
  await withStdio(project, async (client) => {
    for (const [name, args] of stale) errorResult(await client.callTool({ name, arguments: args }), 'InvalidInput', SCHEMA);
  });
  const work = tempDir('check-order-registry');
  const registry = writeFile(work, 'registry.toml', registryText({
    projects: [{ key: 'p', root: project, id: PROJECT_ID }],
    clients: [{ id: 'writer', tokenEnv: 'KIV_WRITE_TOKEN', read: ['p'], more: 'write = ["p"]\n' }] }));
  await withHttpServer(binary, registry, { KIV_WRITE_TOKEN: TOKEN }, async (port) => {
    const writer = await httpClient(port, TOKEN);
    try {
      for (const [name, args] of stale) {
        errorResult(await writer.callTool({ name, arguments: { ...args, project: 'p', request_id: `o-${name}` } }),
                    'InvalidInput', SCHEMA);
      }
    } finally {
      await writer.close();
    }
  });
});

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// One identified append, retried through kills until it has an answer; the
// answer's kind: "ran", "replayed", "recovered" (its event was there) or
// "not_committed" (started, but the kill came before its event: once the
// killed server is gone the recover proves it never wrote).
async function appendThroughKills(state, n) {
  const args = { request_id: `c${n}`, expected_revision: state.revision, event_type: 'crash.note',
                 summary: `note ${n}`, payload: { count: n } };
  for (;;) {
    if (!state.session) state.session = await stdioClient(state.project);
    const { client, transport } = state.session;
    const killer = Math.random() < 0.5
      ? setTimeout(() => { try { process.kill(transport.pid, 'SIGKILL'); } catch { /* already gone */ } },
                   Math.floor(Math.random() * 40))
      : null;
    try {
      const result = await client.callTool({ name: 'kiv_event_append', arguments: args });
      if (killer) clearTimeout(killer);
      const value = result.structuredContent;
      if (!result.isError) {
        state.revision = value.project_revision;
        return value.operation.replayed ? 'replayed' : 'ran';
      }
      assert.equal(value.write_outcome, 'unknown', JSON.stringify(value));
      assert.equal(value.outcome, 'unknown');
      const recovered = await client.callTool({ name: 'kiv_operation_recover', arguments: {
        request_id: args.request_id, expected_revision: value.project_revision } });
      const r = recovered.structuredContent;
      state.revision = r.project_revision;
      if (recovered.isError) {
        assert.equal(r.operation.status, 'recovered', JSON.stringify(r));
        assert.equal(r.write_outcome, 'not_committed', JSON.stringify(r));
        return 'not_committed';
      }
      assert.equal(r.operation.status, 'recovered');
      assert.equal(r.write_outcome, 'committed');
      return 'recovered';
    } catch (e) {
      if (killer) clearTimeout(killer);
      if (e instanceof assert.AssertionError) throw e;
      // The server was killed under the call: start it again and repeat the same request.
      await client.close().catch(() => {});
      state.session = null;
      state.kills += 1;
      await sleep(5);
    }
  }
}

check(`${CRASH_APPENDS} identified appends survive kills: never twice, always answerable`, async () => {
  const project = ledgerProject(fixture, PROJECT_ID, 'crash');
  const state = { project, session: null, kills: 0, revision: 0 };
  state.session = await stdioClient(project);
  state.revision = await revisionOf(state.session.client);
  const kinds = {};
  for (let n = 0; n < CRASH_APPENDS; n += 1) {
    const kind = await appendThroughKills(state, n);
    kinds[kind] = (kinds[kind] ?? 0) + 1;
  }
  if (state.session) await state.session.client.close().catch(() => {});
  // Every request has a receipt, with at most one correlated event.
  await withStdio(project, async (client) => {
    for (let n = 0; n < CRASH_APPENDS; n += 1) {
      const seen = ok(await client.callTool({ name: 'kiv_operation_get', arguments: { request_id: `c${n}` } }));
      assert.ok(seen.domain_receipts.length <= 1, `c${n}`);
    }
  });
  const checked = JSON.parse(execFileSync(fixture, [project, 'check']).toString());
  assert.equal(checked.integrity, 'ok');
  assert.equal(new Set(checked.notes).size, checked.notes.length, `a note appended twice: ${checked.notes}`);
  console.log(`# crash run: ${JSON.stringify(kinds)}, ${state.kills} kills`);
});

await runChecks(checks);
