// End-to-end checks of kiv-mcp's waits, replies, compaction tools and source
// reindex with the npm SDK client, over stdio and over HTTP with a bearer
// (where every write carries a request_id and so leaves its two receipts
// around the domain events). Sessions are started and resumed by the store
// fixture, bound to the calling client's conversation.
// Usage: node wait_tool_checks.mjs KIV_MCP STORE_FIXTURE
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { appendFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { registryText, runChecks, tempDir, writeFile } from './server_support.mjs';
import { boundRefusal, errorResult, httpClient, ledgerProject, ok, withHttpServer, withStdio as withStdioOf } from './tool_support.mjs';

const [binary, fixture] = process.argv.slice(2);
if (!binary || !fixture) {
  console.error('usage: node wait_tool_checks.mjs KIV_MCP STORE_FIXTURE');
  process.exit(2);
}

const checks = [];
const check = (name, fn) => checks.push({ name, fn });

const TOKEN = 'a'.repeat(24) + 'kiv-mcp-wait-token';
const OTHER_TOKEN = 'b'.repeat(24) + 'kiv-mcp-wait-other';
const PROJECT_ID = '01J0000000000000000000WAT1';
const WAITING = 'invalid transition: session is waiting for user input; record a reply or explicit cancellation '
  + 'before continuing';
const HASH = 'c'.repeat(64);
const ULID = /^[0-9A-HJKMNP-TV-Z]{26}$/;

const fixtureOut = (...args) => execFileSync(fixture, args).toString().trim();
const revisionNow = (project) => Number(fixtureOut(project, 'revision'));
const events = (project) => JSON.parse(fixtureOut(project, 'events'));
const eventsAfter = (project, revision) => events(project).filter(([r]) => r > revision);
// The revision the domain write reached: an identified write reports its receipt's revision on top.
const domain = (value) => value.domain_project_revision ?? value.project_revision;

// One transport's way of calling: `extra` goes into every call, and an
// identified transport gives every write a fresh request_id, whose started
// receipt takes one revision before the domain events.
function caller(client, { extra = {}, identified = false, clientId }) {
  let n = 0;
  const call = (name, args) => client.callTool({ name, arguments: { ...extra, ...args } });
  const write = (name, args) => call(name, identified ? { request_id: `q${(n += 1)}`, ...args } : args);
  const revision = async () =>
    ok(await call('kiv_work_ready', { limit: 1 })).project_revision;
  return { call, write, revision, clientId, receipt: identified ? 1 : 0 };
}

const waitArgs = (session, expected_revision, question) => ({
  session, expected_revision, question, context_hash: HASH, digest: 'halfway through', next_action: 'ask the user' });

async function waitsAndReplies(t, project) {
  const session = fixtureOut(project, 'session', 'W-01', t.clientId, 'conv-a');
  const unbound = fixtureOut(project, 'session', 'W-03');

  // Refusals before anything is written: no checkpoint is saved for a wait that cannot be recorded.
  let e = await t.revision();
  // Over HTTP the server's session check refuses a session not bound to the caller before the wait looks.
  const unboundRefusal = t.clientId === 'stdio' ? "rule violation: wait requires this client's bound session"
                                                : 'rule violation: session access denied for this client';
  errorResult(await t.write('kiv_session_wait', waitArgs(unbound, e, 'Which database?')),
              'RuleViolation', unboundRefusal);
  for (const [question, expected] of [['q'.repeat(8193), 'a string of at most 8192 characters'],
                                      ['é'.repeat(4097), 'a string of at most 8192 bytes'],
                                      [' \n\t ', 'a string that is not blank'], ['', 'a string of at least 1 character']]) {
    boundRefusal(await t.write('kiv_session_wait', waitArgs(session, await t.revision(), question)), '/question',
                 expected, 'wait question must contain 1..8192 bytes');
  }
  assert.deepEqual(eventsAfter(project, e).filter(([, type]) => type.startsWith('checkpoint.')), []);

  // A wait saves a checkpoint and records the question: three revisions.
  e = await t.revision();
  const question = ' '.repeat(2) + 'q'.repeat(8190);
  const waited = ok(await t.write('kiv_session_wait', waitArgs(session, e, question)));
  const base = e + t.receipt;
  assert.equal(domain(waited), base + 3);
  assert.equal(waited.ok, true);
  assert.match(waited.event_id, ULID);
  assert.equal(waited.host_action,
               'Collect user input and call kiv_session_reply; KIV does not schedule or execute the next turn.');
  assert.deepEqual(waited.wait, { id: waited.wait.id, client: t.clientId, session_id: session,
                                  checkpoint_id: waited.checkpoint.id, question, status: 'waiting_user',
                                  reply: null, created_at: waited.wait.created_at, revision: base + 3 });
  assert.deepEqual(waited.checkpoint.open_loops, []);
  assert.deepEqual(waited.checkpoint.changed_entities, []);
  assert.equal(waited.checkpoint.session_id, session);
  assert.deepEqual(events(project).filter(([r]) => r > base && r <= base + 3),
                   [[base + 1, 'checkpoint.started', 'normal'], [base + 2, 'checkpoint.created', 'normal'],
                    [base + 3, 'mcp.wait_created', 'high']]);

  // While it is pending, the session and its successor are held back.
  e = await t.revision();
  errorResult(await t.write('kiv_session_wait', waitArgs(session, e, 'again?')), 'InvalidTransition', WAITING);
  const transition = (s, r) => t.write('kiv_work_transition', {
    work: 'W-01', session: s, action: 'progress', reason: 'go on', next_action: 'n', expected_revision: r });
  errorResult(await transition(session, await t.revision()), 'InvalidTransition', WAITING);
  errorResult(await t.write('kiv_session_resume', {
    session, conversation: 'conv-r', agent: 'a', provider: 'p', model: 'm', expected_revision: await t.revision() }),
              'InvalidTransition', WAITING);
  const successor = fixtureOut(project, 'resume', session, t.clientId, 'conv-b');
  e = await t.revision();
  errorResult(await transition(successor, e), 'InvalidTransition', WAITING);
  errorResult(await t.write('kiv_session_wait', waitArgs(successor, await t.revision(), 'from the successor?')),
              'InvalidTransition', WAITING);

  // Replies: the resumed (and so ended) session's wait is still answered, once.
  errorResult(await t.write('kiv_session_reply', { wait: '01J00000000000000000000000', expected_revision: await t.revision(),
                                                   reply: 'yes' }), 'NotFound', 'not found: MCP wait');
  e = await t.revision();
  const cancelled = ok(await t.write('kiv_session_reply', { wait: waited.wait.id, expected_revision: e,
                                                            reply: 'no longer needed', cancel: true }));
  assert.equal(domain(cancelled), e + t.receipt + 1);
  assert.deepEqual(cancelled.wait, { ...waited.wait, status: 'cancelled', reply: 'no longer needed',
                                     revision: e + t.receipt + 1 });
  assert.equal(cancelled.host_action,
               'Inspect the session and compile current context; resume explicitly if a new session is needed.');
  assert.deepEqual(eventsAfter(project, e + t.receipt).filter(([, type]) => type.startsWith('mcp.wait')),
                   [[e + t.receipt + 1, 'mcp.wait_replied', 'high']]);
  e = await t.revision();
  errorResult(await t.write('kiv_session_reply', { wait: waited.wait.id, expected_revision: e,
                                                   reply: 'yes' }),
              'InvalidTransition', 'invalid transition: wait already resolved; inspect the saved reply');

  // With the wait resolved, the successor may wait itself; its answer is recorded after the session ended.
  e = await t.revision();
  const next = ok(await t.write('kiv_session_wait', waitArgs(successor, e, 'Ship it?')));
  fixtureOut(project, 'end', successor);
  e = await t.revision();
  const answered = ok(await t.write('kiv_session_reply', { wait: next.wait.id, expected_revision: e,
                                                           reply: 'yes' }));
  assert.equal(answered.wait.status, 'answered');
  assert.equal(answered.wait.reply, 'yes');
  return next;
}

const observation = (id, sequence) => ({
  compaction_id: id, sequence, observed_at: Date.now() - 1000, trigger: 'automatic', model: 'm', source: 'host',
  measurement_scope: 'full_request', measurement_basis: 'host_reported', before_tokens: 180000,
  after_tokens: 40000, context_window_tokens: 200000 });

async function compactionAndReindex(t, project) {
  const session = fixtureOut(project, 'session', 'W-02', t.clientId, 'conv-c');
  let e = await t.revision();
  const observed = observation('cmp-1', 1);
  const observe = (r) => t.write('kiv_compaction_observe', { session, expected_revision: r, observation: observed });
  const first = ok(await observe(e));
  assert.equal(first.already_recorded, false);
  assert.equal(first.read_only, false);
  assert.deepEqual(first.policy, { post_compaction_threshold_percent: 50 });
  assert.match(first.recorded_event_id, ULID);
  e = await t.revision();
  const again = ok(await observe(e));
  assert.equal(again.already_recorded, true);
  assert.equal(again.recorded_event_id, first.recorded_event_id);
  assert.equal(events(project).filter(([, type]) => type === 'client.compaction_observed').length, 1);
  errorResult(await t.write('kiv_compaction_observe', { session, expected_revision: await t.revision() }), 'InvalidInput',
              'invalid input: tool arguments do not match the tool schema');

  // The guidance is runtime state: readable while a source waits to be reindexed.
  appendFileSync(join(project, 'work.yaml'), '  - {id: N-1, title: New, status: ready, acceptance: [Done]}\n');
  const guidance = ok(await t.call('kiv_compaction_get', { session }));
  assert.equal(guidance.observation_event_id, first.recorded_event_id);
  assert.equal('observation' in guidance, false);
  assert.equal('previous_observation' in guidance, false);
  const detailed = ok(await t.call('kiv_compaction_get', { session, include_observation: true }));
  assert.equal(detailed.observation.compaction_id, 'cmp-1');
  assert.equal(detailed.previous_observation, null);
  const deferred = ok(await t.write('kiv_compaction_defer', {
    session, expected_revision: detailed.project_revision, observation_event_id: first.recorded_event_id }));
  assert.equal(deferred.already_recorded, false);
  assert.equal(deferred.state, 'deferred');

  // A stale reindex is refused before the sources are read: nothing is written.
  e = revisionNow(project);
  errorResult(await t.write('kiv_source_reindex', { expected_revision: e - 1 }), 'RevisionConflict',
              `revision conflict: expected ${e - 1}, actual ${e}`);
  assert.equal(revisionNow(project), e);
  e = revisionNow(project);
  const indexed = ok(await t.write('kiv_source_reindex', { expected_revision: e }));
  assert.equal(indexed.ok, true);
  assert.equal(indexed.indexed, 1);
  assert.equal(indexed.source_refresh_performed, true);
  assert.equal(indexed.source_write_performed, false);

  e = await t.revision();
  const unchanged = ok(await t.write('kiv_source_reindex', { expected_revision: e }));
  assert.equal(unchanged.ok, true);
  assert.equal(unchanged.indexed, 0);
  assert.equal(unchanged.source_refresh_performed, true);
  assert.equal(unchanged.source_write_performed, false);
  assert.equal(domain(unchanged), e + t.receipt);

  // A source that fails to index answers with the whole report as an error result.
  writeFileSync(join(project, 'work.yaml'), 'work_items: [ {id: \n');
  const failed = await t.write('kiv_source_reindex', { expected_revision: revisionNow(project) });
  assert.equal(failed.isError, true);
  const report = failed.structuredContent;
  assert.equal(report.ok, false, JSON.stringify(report));
  assert.equal(report.source_refresh_performed, true);
  assert.equal(report.source_write_performed, false);
  assert.ok(Array.isArray(report.sources) && Array.isArray(report.issues));
  assert.deepEqual(JSON.parse(failed.content[0].text), report);
}

check('waits, replies, compaction and reindex over stdio', async () => {
  const project = ledgerProject(fixture, PROJECT_ID, 'waits-stdio');
  await withStdioOf(binary, project, async (client) => {
    const t = caller(client, { clientId: 'stdio' });
    await waitsAndReplies(t, project);
    await compactionAndReindex(t, project);
  });
});

check('waits, replies, compaction and reindex over HTTP; a wait is answered only by its client', async () => {
  const project = ledgerProject(fixture, PROJECT_ID, 'waits-http');
  const work = tempDir('waits-http-registry');
  const registry = writeFile(work, 'registry.toml', registryText({
    projects: [{ key: 'p', root: project, id: PROJECT_ID }],
    clients: [{ id: 'asker', tokenEnv: 'KIV_ASK_TOKEN', read: ['p'], more: 'write = ["p"]\n' },
              { id: 'other', tokenEnv: 'KIV_OTHER_TOKEN', read: ['p'], more: 'write = ["p"]\n' }] }));
  await withHttpServer(binary, registry, { KIV_ASK_TOKEN: TOKEN, KIV_OTHER_TOKEN: OTHER_TOKEN }, async (port) => {
    const asker = await httpClient(port, TOKEN);
    const other = await httpClient(port, OTHER_TOKEN);
    try {
      const t = caller(asker, { extra: { project: 'p' }, identified: true, clientId: 'asker' });
      const o = caller(other, { extra: { project: 'p' }, identified: true, clientId: 'other' });
      await waitsAndReplies(t, project);
      const session = fixtureOut(project, 'session', 'W-04', 'asker', 'conv-d');
      const e = await t.revision();
      const waited = ok(await t.write('kiv_session_wait', waitArgs(session, e, 'Mine?')));
      const r = await o.revision();
      errorResult(await o.write('kiv_session_reply', { wait: waited.wait.id, expected_revision: r, reply: 'x' }),
                  'RuleViolation', 'rule violation: wait access denied for this client');
      errorResult(await o.write('kiv_session_wait', waitArgs(fixtureOut(project, 'session', 'W-05', 'asker', 'conv-e'),
                                                             await o.revision(), 'Yours?')),
                  'RuleViolation', 'rule violation: session access denied for this client');
      await compactionAndReindex(t, project);
    } finally {
      await asker.close();
      await other.close();
    }
  });
});

await runChecks(checks);
