// End-to-end checks of kiv-mcp's session tools with the npm SDK client, over
// stdio and over HTTP with a bearer: a conversation bound to its session and
// resolved in later calls, the reuse and refusal of a start, the client's own
// session list and its pages, checkpoints, claims and ends, a resume whose
// context is not ready, two servers starting one conversation at once, and a
// stale checkpoint refused alike by the command line and the tool, also over
// sources whose refresh moved the revision, and the revisions an identified
// checkpoint's refusals name.
// Usage: node session_tool_checks.mjs KIV_MCP STORE_FIXTURE KIV
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { appendFileSync, rmSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { registryText, runChecks, tempDir, writeFile } from './server_support.mjs';
import { boundRefusal, errorResult, httpClient, ledgerProject, ok, schemaRefusal, stdioClient, withHttpServer,
         withStdio as withStdioOf } from './tool_support.mjs';

const [binary, fixture, kiv] = process.argv.slice(2);
if (!binary || !fixture || !kiv) {
  console.error('usage: node session_tool_checks.mjs KIV_MCP STORE_FIXTURE KIV');
  process.exit(2);
}

const checks = [];
const check = (name, fn) => checks.push({ name, fn });

const TOKEN = 'a'.repeat(24) + 'kiv-mcp-alice-token';
const OTHER_TOKEN = 'b'.repeat(24) + 'kiv-mcp-bobby-token';
const PROJECT_ID = '01J0000000000000000000SES2';
const HASH = 'c'.repeat(64);
const ULID = /^[0-9A-HJKMNP-TV-Z]{26}$/;
const WARNING = 'Progress record only: context hash and caller identity are not independently verified. Saving a '
  + 'checkpoint does not update source-backed work or prove tests passed or work completed.';

const withStdio = (project, fn) => withStdioOf(binary, project, fn);

// A caller of one transport: `extra` goes into every call, and writes over HTTP carry a fresh request_id.
function caller(client, { extra = {}, identified = false } = {}) {
  let n = 0;
  const call = (name, args) => client.callTool({ name, arguments: { ...extra, ...args } });
  const write = (name, args) => call(name, identified ? { request_id: `q${++n}`, ...args } : args);
  const revision = async () =>
    ok(await call('kiv_work_ready', { limit: 1 })).project_revision;
  return { call, write, revision };
}

const identity = { agent: 'agent-1', provider: 'prov', model: 'model-1' };

async function startIn(c, conversation, work = 'W-01', more = {}) {
  return ok(await c.write('kiv_session_start', {
    work, conversation, ...identity, expected_revision: await c.revision(), ...more }));
}

// Binding, start, list, checkpoint, claim and end as one agent meets them; `client` is the binding's client.
async function sessionFlow(c, client, { identified }) {
  const r = await c.revision();
  const started = await startIn(c, 'c1');
  assert.deepEqual(started.binding, { client, conversation: 'c1' });
  assert.equal(started.binding_reused, false);
  assert.equal(started.claim, null);
  assert.match(started.event_id, ULID);
  assert.equal(started.session.status, 'active');
  const id = started.session.id;

  const view = ok(await c.call('kiv_session_get', { conversation: 'c1' }));
  assert.equal(view.session.id, id);
  assert.deepEqual(view.binding, { client, conversation: 'c1' });
  assert.equal(view.continuity_state, 'available');
  assert.deepEqual(view.waits, []);
  assert.deepEqual(view.checkpoint_write_revision,
                   { cli_option: '--expected-project-revision', scope: 'project', value: view.project_revision });
  assert.equal(view.checkpoint, null);
  assert.equal(view.checkpoint_save, null);
  assert.equal(view.checkpoint_saves.limit, 20);
  assert.equal(view.freshness_basis, 'runtime_database');

  // The same start again answers the same session and writes no session event, at any revision when unidentified.
  const before = await c.revision();
  const again = ok(await c.write('kiv_session_start', {
    work: 'W-01', conversation: 'c1', ...identity, expected_revision: identified ? before : r }));
  assert.equal(again.binding_reused, true);
  assert.equal(again.session.id, id);
  assert.match(again.next_action, /^Compile current context;/);
  if (!identified) assert.equal(await c.revision(), before);
  for (const other of [{ model: 'model-2' }, { work: 'W-02' }, { agent: 'agent-2' }, { branch: 'nowhere' }])
    errorResult(await c.write('kiv_session_start', {
      work: 'W-01', conversation: 'c1', ...identity, expected_revision: await c.revision(), ...other }),
                'SourceConflict', 'source fingerprint conflict: conversation already belongs to different work or identity');

  const long = await startIn(c, 'x'.repeat(512));
  assert.equal(long.binding.conversation.length, 512);
  for (const [bad, expected] of [['x'.repeat(513), 'a string of at most 512 characters'],
                                 ['é'.repeat(257), 'a string of at most 512 bytes'],
                                 ['tab\there', 'a string that is not blank and holds no control character'],
                                 ['next\u0085line', 'a string that is not blank and holds no control character'],
                                 ['   ', 'a string that is not blank and holds no control character']])
    boundRefusal(await c.write('kiv_session_start', {
      work: 'W-01', conversation: bad, ...identity, expected_revision: await c.revision() }), '/conversation', expected,
                 'invalid MCP client/conversation identity');

  errorResult(await c.call('kiv_session_get', { conversation: 'unknown' }), 'NotFound', 'not found: MCP conversation binding');
  // A null conversation names nothing: without a session the call names no session at all.
  schemaRefusal(await c.call('kiv_session_get', { conversation: null }), '/session',
                'a member named `session` or `conversation`');
  boundRefusal(await c.call('kiv_session_get', { conversation: 7 }), '/conversation', 'a string or null',
               'conversation must be a string');
  errorResult(await c.call('kiv_session_get', { conversation: 'c1', session: long.session.id }), 'RuleViolation',
              'rule violation: conversation and session selectors disagree');
  assert.equal(ok(await c.call('kiv_session_get', { conversation: 'c1', session: id })).session.id, id);

  // Checkpoint, claim and end name the session by its conversation.
  const saved = ok(await c.write('kiv_session_checkpoint', {
    conversation: 'c1', expected_revision: await c.revision(), context_hash: HASH, digest: 'wrote the parser',
    next_action: 'test it', open_loops: ['edge cases'] }));
  assert.equal(saved.context_hash_verified, false);
  assert.equal(saved.warning, WARNING);
  assert.equal(saved.checkpoint.session_id, id);
  assert.match(saved.event_id, ULID);
  const shown = ok(await c.call('kiv_session_get', { conversation: 'c1' }));
  assert.equal(shown.checkpoint.id, saved.checkpoint.id);
  assert.notEqual(shown.checkpoint_save, null);

  errorResult(await c.write('kiv_session_claim', { conversation: 'c1', expected_revision: await c.revision(),
                                                   action: 'release' }),
              'InvalidInput', 'invalid input: release requires claim');
  boundRefusal(await c.write('kiv_session_claim', { conversation: 'c1', expected_revision: await c.revision(),
                                                    action: 'Acquire' }), '/action', 'one of acquire, release',
               'claim action requires acquire with optional ttl_ms, or release with claim');
  for (const odd of [{ action: 'acquire', claim: saved.checkpoint.id },
                     { action: 'release', claim: saved.checkpoint.id, ttl_ms: 5 }])
    errorResult(await c.write('kiv_session_claim', { conversation: 'c1', expected_revision: await c.revision(), ...odd }),
                'InvalidInput', 'invalid input: claim action requires acquire with optional ttl_ms, or release with claim');
  const claimed = ok(await c.write('kiv_session_claim', { conversation: 'c1', expected_revision: await c.revision(),
                                                          action: 'acquire', ttl_ms: 600000 }));
  assert.equal(claimed.claim.session_id, id);
  const released = ok(await c.write('kiv_session_claim', { conversation: 'c1', expected_revision: await c.revision(),
                                                           action: 'release', claim: claimed.claim.id }));
  assert.equal(released.claim.id, claimed.claim.id);
  const held = ok(await c.write('kiv_session_claim', { conversation: 'c1', expected_revision: await c.revision(),
                                                       action: 'acquire' }));
  return { id, claim: held.claim.id, long: long.session.id };
}

// More bound sessions than a default page: the page without a limit holds the published default of 20,
// and pages by next_before_revision never repeat and miss none.
async function listPages(c, known) {
  const all = new Set(known);
  for (let i = 0; i < 25; i += 1) all.add((await startIn(c, `page-${i}`)).session.id);
  const first = ok(await c.call('kiv_session_list', {}));
  assert.equal(first.sessions.length, 20);
  assert.equal(first.scope, 'current client');
  assert.equal(first.read_only, true);
  assert.equal(first.next_before_revision, first.sessions[19].start_project_revision + 1);
  const seen = first.sessions.map((s) => s.id);
  let before = first.next_before_revision;
  while (before !== null) {
    const page = ok(await c.call('kiv_session_list', { limit: 7, before_revision: before }));
    seen.push(...page.sessions.map((s) => s.id));
    before = page.next_before_revision;
  }
  assert.equal(new Set(seen).size, seen.length, 'a session listed twice');
  assert.deepEqual(new Set(seen), all);
  boundRefusal(await c.call('kiv_session_list', { limit: 0 }), '/limit', 'at least 1', 'session limit must be 1..100');
  boundRefusal(await c.call('kiv_session_list', { limit: 101 }), '/limit', 'at most 100',
               'session limit must be 1..100');
  return all;
}

// The end needs no fresh sources and closes the session's claims.
async function endOnStaleSources(c, project, flow) {
  const r = ok(await c.call('kiv_session_get', { conversation: 'c1' })).project_revision;
  appendFileSync(join(project, 'work.yaml'), '  - {id: N-1, title: New, status: ready, acceptance: [Done]}\n');
  const ended = ok(await c.write('kiv_session_end', { conversation: 'c1', expected_revision: r, outcome: 'ended' }));
  assert.equal(ended.session.status, 'ended');
  assert.deepEqual(ended.closed_claim_ids, [flow.claim]);
  assert.match(ended.event_id, ULID);
  const view = ok(await c.call('kiv_session_get', { conversation: 'c1' }));
  assert.equal(view.session.status, 'ended');
  assert.equal(view.claims.length, 2);
  assert.ok(view.claims.every((cl) => cl.status === 'released'));
  assert.ok(view.claims.some((cl) => cl.id === flow.claim));
}

check('stdio: a conversation binds its session, which later calls name by the conversation', async () => {
  const project = ledgerProject(fixture, PROJECT_ID, 'sessions-stdio');
  await withStdio(project, async (client) => {
    const c = caller(client);
    const flow = await sessionFlow(c, 'stdio', { identified: false });
    await listPages(c, [flow.id, flow.long]);
    await endOnStaleSources(c, project, flow);

    // Stdio passes no client to the binding: a session started outside any conversation stays usable by its id.
    const plain = execFileSync(fixture, [project, 'session', 'W-03']).toString().trim();
    const view = ok(await c.call('kiv_session_get', { session: plain }));
    assert.equal(view.binding, null);
    assert.ok(!ok(await c.call('kiv_session_list', { limit: 100 })).sessions.some((s) => s.id === plain));
    // An identified checkpoint at a stale revision says which revision it needs.
    const stale = await c.write('kiv_session_checkpoint', {
      request_id: 'stale-1', session: plain, expected_revision: 1, context_hash: HASH, digest: 'd', next_action: 'n' });
    assert.equal(stale.isError, true);
    assert.match(stale.structuredContent.message,
                 /^project revision conflict: expected 1, actual \d+; checkpoint requires project_revision, not session\.revision\. /);
  });
});

check('HTTP: each client sees and uses only the sessions bound to it', async () => {
  const project = ledgerProject(fixture, PROJECT_ID, 'sessions-http');
  const work = tempDir('sessions-http-registry');
  const registry = writeFile(work, 'registry.toml', registryText({
    projects: [{ key: 'p', root: project, id: PROJECT_ID }],
    clients: [{ id: 'alice', tokenEnv: 'KIV_ALICE_TOKEN', read: ['p'], more: 'write = ["p"]\n' },
              { id: 'bob', tokenEnv: 'KIV_BOB_TOKEN', read: ['p'], more: 'write = ["p"]\n' }] }));
  await withHttpServer(binary, registry, { KIV_ALICE_TOKEN: TOKEN, KIV_BOB_TOKEN: OTHER_TOKEN }, async (port) => {
    const alice = await httpClient(port, TOKEN);
    const bob = await httpClient(port, OTHER_TOKEN);
    try {
      const a = caller(alice, { extra: { project: 'p' }, identified: true });
      const b = caller(bob, { extra: { project: 'p' }, identified: true });
      const flow = await sessionFlow(a, 'alice', { identified: true });
      const mine = await listPages(a, [flow.id, flow.long]);

      const denied = 'rule violation: session access denied for this client';
      errorResult(await b.call('kiv_session_get', { session: flow.id }), 'RuleViolation', denied);
      errorResult(await b.write('kiv_session_checkpoint', { session: flow.id, expected_revision: await b.revision(),
                                                            context_hash: HASH, digest: 'd', next_action: 'n' }),
                  'RuleViolation', denied);
      errorResult(await b.call('kiv_session_get', { conversation: 'c1' }), 'NotFound', 'not found: MCP conversation binding');
      const plain = execFileSync(fixture, [project, 'session', 'W-03']).toString().trim();
      errorResult(await a.call('kiv_session_get', { session: plain }), 'RuleViolation', denied);
      schemaRefusal(await a.call('kiv_session_get', { session: 'abc' }), '/session',
                    'a ULID: 26 Crockford base-32 characters');
      errorResult(await a.call('kiv_context_compile', {}), 'InvalidInput',
                  'invalid input: shared context needs a session/conversation, or explicit detached work');

      // Bob's conversation "c1" is his own, and his list never shows Alice's sessions.
      const his = await startIn(b, 'c1');
      assert.deepEqual(his.binding, { client: 'bob', conversation: 'c1' });
      assert.notEqual(his.session.id, flow.id);
      const listed = ok(await b.call('kiv_session_list', { limit: 100 })).sessions.map((s) => s.id);
      assert.deepEqual(listed, [his.session.id]);
      assert.ok(!ok(await a.call('kiv_session_list', { limit: 100 })).sessions.some((s) => s.id === his.session.id));
      assert.equal(mine.size, 27);

      // A resume answers over HTTP as well, and only of the caller's own predecessor.
      const predecessor = await resumeNotReady(a);
      errorResult(await b.write('kiv_session_resume', { session: predecessor, conversation: 'taken', ...identity,
                                                        expected_revision: await b.revision() }),
                  'RuleViolation', denied);

      await endOnStaleSources(a, project, flow);
      const stale = await a.write('kiv_session_checkpoint', {
        session: his.session.id, expected_revision: 1, context_hash: HASH, digest: 'd', next_action: 'n' });
      assert.equal(stale.isError, true);
    } finally {
      await alice.close();
      await bob.close();
    }
  });
});

// The fixture's B-1 needs an item that does not exist, so a resume of its session has no ready context.
async function resumeNotReady(c) {
  const first = await startIn(c, 'before', 'B-1');
  ok(await c.write('kiv_session_end', { session: first.session.id, expected_revision: await c.revision(),
                                        outcome: 'interrupted' }));
  const resumed = await c.write('kiv_session_resume', {
    session: first.session.id, conversation: 'after', ...identity, expected_revision: await c.revision(), claim: 'none' });
  const value = resumed.structuredContent;
  assert.equal(resumed.isError, true, JSON.stringify(value));
  assert.equal(value.ok, false);
  assert.equal(value.context_ready, false);
  assert.deepEqual(value.predecessor_waits, []);
  assert.equal(value.from_session_id, first.session.id);
  assert.equal(typeof value.project_revision, 'number');
  // What to do instead: the gaps to repair, or the start of the work without the resume.
  assert.match(value.next_action, /^resume preflight is incomplete; no successor session was created; /);
  assert.match(value.next_action, /kiv_session_start with this conversation, work "B-1", claim false, /);
  // The start it names expects the revision the store holds once the answer is given (past the final
  // receipt of an identified resume).
  assert.equal(Number(/and expected_revision (\d+)/.exec(value.next_action)?.[1]), value.project_revision,
               value.next_action);
  assert.equal(value.project_revision, await c.revision());
  return first.session.id;
}

check('a resume whose context is not ready answers its whole result as an error', async () => {
  await withStdio(ledgerProject(fixture, PROJECT_ID, 'sessions-resume'), (client) => resumeNotReady(caller(client)));
});

check('two servers starting one conversation at once record one session', async () => {
  const project = ledgerProject(fixture, PROJECT_ID, 'sessions-race');
  const one = await stdioClient(binary, project);
  const two = await stdioClient(binary, project);
  try {
    const c1 = caller(one.client);
    const c2 = caller(two.client);
    const r = await c1.revision();
    const args = { work: 'W-01', conversation: 'race', ...identity, expected_revision: r };
    const results = await Promise.all([c1.write('kiv_session_start', args), c2.write('kiv_session_start', args)]);
    const fresh = results.filter((x) => !x.isError && x.structuredContent.binding_reused === false);
    assert.equal(fresh.length, 1, JSON.stringify(results.map((x) => x.structuredContent)));
    const listed = ok(await c2.call('kiv_session_list', {})).sessions;
    assert.deepEqual(listed.map((s) => s.id), [fresh[0].structuredContent.session.id]);
    assert.equal(await c1.revision(), r + 1);
  } finally {
    await one.client.close();
    await two.client.close();
  }
});

check('a stale checkpoint is one refusal on the command line and in the tool, with or without request_id',
      async () => {
  const project = ledgerProject(fixture, PROJECT_ID, 'sessions-stale');
  const session = execFileSync(fixture, [project, 'session', 'W-03']).toString().trim();
  const line = spawnSync(kiv, ['--project', project, '--json', 'session', 'checkpoint', '--session', session,
                               '--context-hash', HASH, '--digest', 'd', '--next-action', 'n',
                               '--expected-project-revision', '1']);
  assert.notEqual(line.status, 0, line.stdout.toString());
  const { code, message, details } = JSON.parse(line.stderr.toString());
  assert.equal(code, 'RevisionConflict');
  assert.match(message, /^project revision conflict: expected 1, actual \d+; checkpoint requires project_revision/);
  assert.equal(details.revision_scope, 'project');
  await withStdio(project, async (client) => {
    const c = caller(client);
    const before = await c.revision();
    const asked = { session, expected_revision: 1, context_hash: HASH, digest: 'd', next_action: 'n' };
    for (const args of [asked, { request_id: 'stale-any', ...asked }]) {
      const stale = await c.write('kiv_session_checkpoint', args);
      assert.equal(stale.isError, true, JSON.stringify(stale.structuredContent));
      const refused = stale.structuredContent;
      assert.deepEqual({ code: refused.code, message: refused.message, details: refused.details },
                       { code, message, details }, JSON.stringify(args));
    }
    assert.equal(await c.revision(), before);
  });
});

check('a checkpoint over sources that fail to refresh is one refusal carrying its issues and the revision its ' +
      'refresh left on both programs', async () => {
  const broken = (tag) => {
    const project = ledgerProject(fixture, PROJECT_ID, tag);
    const session = execFileSync(fixture, [project, 'session', 'W-03']).toString().trim();
    writeFile(project, 'work.yaml', 'work_items: [unclosed\n');
    return { project, session, revision: () => Number(execFileSync(fixture, [project, 'revision']).toString().trim()) };
  };
  const STALE = 'source is stale: source refresh is incomplete; inspect kiv source reindex';
  const checkpoint = ({ project, session }, json, expected) =>
    spawnSync(kiv, ['--project', project, ...(json ? ['--json'] : []), 'session', 'checkpoint', '--session', session,
                    '--context-hash', HASH, '--digest', 'd', '--next-action', 'n', '--expected-project-revision',
                    `${expected}`]);
  const tool = (client, { session }, expected_revision) => caller(client).write('kiv_session_checkpoint', {
    session, expected_revision, context_hash: HASH, digest: 'd', next_action: 'n' });
  const cli = broken('sessions-broken-cli');
  const tools = broken('sessions-broken-tool');
  try {
    // The refresh records what it could of the broken source, which moves the revision: the refusal says to
    // which, on both programs, and the retry at that revision meets the same refusal without it.
    const before = cli.revision();
    const line = checkpoint(cli, true, before);
    assert.equal(line.status, 1, line.stdout.toString());
    const moved = JSON.parse(line.stderr.toString());
    assert.equal(moved.code, 'SourceStale');
    assert.equal(cli.revision(), before + 1);
    assert.equal(moved.message, `${STALE}; its refresh moved the project to revision ${before + 1}, which a retry expects`);
    assert.equal(moved.details.project_revision, before + 1);
    const refusal = JSON.parse(checkpoint(cli, true, before + 1).stderr.toString());
    assert.equal(refusal.message, STALE);
    assert.equal('project_revision' in refusal.details, false);
    assert.equal(refusal.details.source_issues.length, 1, JSON.stringify(refusal));
    const [issue] = refusal.details.source_issues;
    assert.match(issue.locator, /work\.yaml$/);
    const text = checkpoint(cli, false, before + 1).stderr.toString();
    assert.ok(text.startsWith(`SourceStale: ${refusal.message}\n  Source issue: ${issue.locator}: ${issue.message}`),
              text);
    assert.equal(cli.revision(), before + 1);

    await withStdio(tools.project, async (client) => {
      const first = tools.revision();
      const stale = await tool(client, tools, first);
      assert.equal(stale.isError, true, JSON.stringify(stale.structuredContent));
      assert.equal(stale.structuredContent.message, moved.message.replace(`${before + 1}`, `${first + 1}`));
      assert.equal(stale.structuredContent.details.project_revision, first + 1);
      // The revision it had is stale; the one the refusal named meets the plain refusal.
      const old = (await tool(client, tools, first)).structuredContent;
      assert.equal(old.code, 'RevisionConflict');
      const again = (await tool(client, tools, first + 1)).structuredContent;
      assert.deepEqual({ code: again.code, message: again.message, details: again.details },
                       { ...refusal, details: { source_issues: again.details.source_issues } });
      assert.equal(again.details.source_issues.length, 1);
      assert.equal(tools.revision(), first + 1);
    });
  } finally {
    for (const { project } of [cli, tools]) rmSync(dirname(project), { recursive: true, force: true });
  }
});

check('an identified checkpoint names the revision its answer leaves, and the one its caller sent', async () => {
  const project = ledgerProject(fixture, PROJECT_ID, 'sessions-identified-refusals');
  const session = execFileSync(fixture, [project, 'session', 'W-03']).toString().trim();
  const revision = () => Number(execFileSync(fixture, [project, 'revision']).toString().trim());
  await withStdio(project, async (client) => {
    const c = caller(client, { identified: true });
    const checkpoint = (expected_revision) => c.write('kiv_session_checkpoint', {
      session, expected_revision, context_hash: HASH, digest: 'd', next_action: 'n' });
    // A source changed since: its refresh moves the project past the started receipt's revision.
    appendFileSync(join(project, 'work.yaml'), '  - {id: N-1, title: New, status: ready, acceptance: [Done]}\n');
    const sent = revision();
    const conflict = await checkpoint(sent);
    assert.equal(conflict.isError, true, JSON.stringify(conflict.structuredContent));
    const answered = revision();
    assert.ok(answered > sent + 2, `${sent} then ${answered}`);  // started receipt, refresh, final receipt
    assert.equal(conflict.structuredContent.code, 'RevisionConflict');
    assert.match(conflict.structuredContent.message,
                 new RegExp(`^project revision conflict: expected ${sent}, actual ${answered}; checkpoint requires `));
    assert.deepEqual([conflict.structuredContent.details.expected, conflict.structuredContent.details.actual],
                     [sent, answered]);
    assert.equal(conflict.structuredContent.project_revision, answered);

    // A source that fails to refresh: what its refresh recorded moves the project, and so does the receipt.
    writeFile(project, 'work.yaml', 'work_items: [unclosed\n');
    const stale = await checkpoint(answered);
    assert.equal(stale.isError, true, JSON.stringify(stale.structuredContent));
    const left = revision();
    assert.ok(left > answered + 2, `${answered} then ${left}`);
    assert.equal(stale.structuredContent.message, 'source is stale: source refresh is incomplete; inspect kiv ' +
                 `source reindex; its refresh moved the project to revision ${left}, which a retry expects`);
    assert.equal(stale.structuredContent.details.project_revision, left);
    // The retry at that revision is taken, and meets the plain refusal.
    const again = await checkpoint(left);
    assert.equal(again.structuredContent.code, 'SourceStale', JSON.stringify(again.structuredContent));
    assert.equal(again.structuredContent.message, 'source is stale: source refresh is incomplete; inspect kiv ' +
                 'source reindex');
  });
});

await runChecks(checks);
