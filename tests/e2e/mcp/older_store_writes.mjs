// A store of the schema before the current one (as the release before left
// it, or a restore of its backup put it back) takes the first write on every
// write road of `kiv` and of `kiv-mcp`: before each write the store is taken
// back to that schema, the write is the first command to meet it, and it
// leaves the store at the current schema. The command line's reads that may
// only read give their own refusal, then the doctor's words, and leave it as
// it is; the doctor finds it intact, its upgrade pending; the previews of
// source configure and relocate dry-run an upgraded copy, and their accepts
// upgrade it. Every read tool of `kiv-mcp` upgrades it as the command line's
// refreshing reads do, and on a store it may only read names the way on (the
// server's write access to it), never a tool, which would fail the same way.
// A server over HTTP starts on a registry naming such a store and serves it as
// over stdio, after an offline restore of an older backup too.
// Usage: node older_store_writes.mjs KIV KIV_MCP STORE_FIXTURE
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { registryText, runChecks, tempDir, writeFile } from './server_support.mjs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { getDefaultEnvironment, StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { httpClient, ok, withHttpServer, withStdio } from './tool_support.mjs';

const [kiv, binary, fixture] = process.argv.slice(2);
if (!kiv || !binary || !fixture) {
  console.error('usage: node older_store_writes.mjs KIV KIV_MCP STORE_FIXTURE');
  process.exit(2);
}

const PROJECT_ID = '01J0000000000000000000DWN7';
const HASH = 'e'.repeat(64);
const checks = [];
const check = (name, fn) => checks.push({ name, fn });

const fixtureOut = (...args) => execFileSync(fixture, args).toString().trim();
const schemaOf = (project) => Number(fixtureOut(project, 'schema'));

// A project of the fixture's store with a ledger every write takes, indexed, removed with its folder when
// `fn` is done.
async function withProject(tag, fn) {
  const folder = tempDir(tag);
  try {
    const project = join(folder, 'project');
    mkdirSync(project);
    execFileSync(fixture, [project, PROJECT_ID, 'ledger']);
    writeFileSync(join(project, 'work.yaml'), 'work_items:\n' +
      ['W-01', 'W-02'].map((id) => `  - {id: ${id}, title: Item ${id}, status: ready, acceptance: [Done]}\n`).join(''));
    assert.equal(spawnSync(kiv, ['--project', project, 'status']).status, 0);
    await fn(project, schemaOf(project));
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

// The store taken back one schema; gives the revision to write at, read before (reading it opens the store).
function older(project, current) {
  const revision = Number(fixtureOut(project, 'revision'));
  fixtureOut(project, 'older');
  assert.equal(schemaOf(project), current - 1);
  return revision;
}

function olderText(current) {
  return `database is intact at schema ${current - 1}, older than this program's schema ${current}; the next ` +
    'refreshing command upgrades it (`kiv source reindex` or `kiv status` does it now)';
}

function kivJson(project, args) {
  const run = spawnSync(kiv, ['--project', project, '--json', ...args]);
  return { status: run.status, out: run.stdout.toString(), err: run.stderr.toString() };
}

check('every write road of kiv upgrades an older store it is the first to meet', async () => {
  await withProject('older-kiv', async (project, current) => {
    const first = (line) => {
      const revision = older(project, current);
      const args = line(String(revision));
      const run = kivJson(project, args);
      assert.equal(run.status, 0, `${args.join(' ')}: ${run.err}`);
      assert.equal(schemaOf(project), current, args.join(' '));
      return JSON.parse(run.out);
    };
    first((r) => ['event', 'append', '--type', 'agent.note', '--summary', 'first', '--expected-revision', r]);
    first(() => ['work', 'create', '--title', 'Z', '--request-key', 'z1']);
    const session = first((r) => ['session', 'start', '--work', 'W-01', '--agent', 'a', '--provider', 'p',
                                  '--model', 'm', '--expected-revision', r]).session.id;
    const claim = first((r) => ['work', 'claim', 'W-01', '--session', session, '--expected-revision', r]).claim.id;
    first((r) => ['session', 'checkpoint', '--session', session, '--context-hash', HASH, '--digest', 'd',
                  '--next-action', 'n', '--expected-project-revision', r]);
    first((r) => ['branch', 'create', 'spike', '--actor', 'a', '--reason', 'try', '--expected-revision', r]);
    first((r) => ['work', 'release', 'W-01', '--session', session, '--claim', claim, '--expected-revision', r]);
    first((r) => ['session', 'end', '--session', session, '--expected-revision', r]);

    // A preview dry-runs an upgraded private copy and leaves the store as it is; its accept is a write.
    const previewed = (args) => {
      older(project, current);
      const preview = kivJson(project, args);
      assert.equal(preview.status, 0, `${args.join(' ')}: ${preview.err}`);
      assert.equal(schemaOf(project), current - 1, args.join(' '));
      const plan = JSON.parse(preview.out).preview;
      assert.equal(plan.can_apply, true, JSON.stringify(plan.semantic?.issues ?? plan));
      const fingerprint = plan.fingerprint;
      const accepted = kivJson(project, [...args, '--accept', '--expected-preview', fingerprint]);
      assert.equal(accepted.status, 0, `${args.join(' ')} --accept: ${accepted.err}`);
      assert.equal(schemaOf(project), current, args.join(' '));
      return JSON.parse(accepted.out);
    };
    writeFileSync(join(project, 'PLAN.md'), '# Build\n\nMake it.\n');
    writeFileSync(join(project, 'more.toml'), readFileSync(join(project, '.kiv', 'project.toml'), 'utf8') +
      '\n[[sources]]\ndomain = "plan"\nrole = "primary"\npath = "PLAN.md"\nadapter = "markdown-heading-v1"\n');
    assert.equal(previewed(['source', 'configure', '--manifest', 'more.toml']).write_outcome, 'applied');
    const ledger = JSON.parse(kivJson(project, ['source', 'list']).out).sources
      .find((source) => source.domain === 'ledger').id;
    copyFileSync(join(project, 'work.yaml'), join(project, 'moved.yaml'));
    assert.equal(previewed(['source', 'relocate', '--source', ledger, '--to', 'moved.yaml']).write_outcome,
                 'completed');
    const status = kivJson(project, ['status']);
    assert.equal(status.status, 0, status.err);

    // What may only read gives its own refusal, then names the upgrade as the doctor does, and leaves the
    // store as it is; the doctor finds it intact, its upgrade pending.
    const revision = older(project, current);
    const cached = kivJson(project, ['status', '--cached']);
    assert.equal(cached.status, 1);
    assert.equal(JSON.parse(cached.err).message, 'storage error: read snapshot requires the current schema; ' +
                 `inspect and upgrade explicitly: ${olderText(current)}`);
    // One message a line: the backup's refusal, the doctor's report and its verdict.
    const backup = spawnSync(kiv, ['--project', project, 'runtime', 'backup', '--output', join(project, 'bk')]);
    assert.equal(backup.stdout.toString(), '');
    assert.equal(backup.stderr.toString(), 'Storage: storage error: read snapshot requires the current schema; ' +
                 `inspect and upgrade explicitly: ${olderText(current)}\n`);
    const doctor = kivJson(project, ['doctor']);
    assert.equal(doctor.status, 1);
    const diagnosis = JSON.parse(doctor.out);
    assert.equal(diagnosis.database_ok, true);
    assert.deepEqual(diagnosis.findings.map((f) => [f.code, f.severity]), [['schema_upgrade_pending', 'warning']]);
    assert.equal(diagnosis.findings[0].message, `${olderText(current)}; the runtime, source and artifact checks ` +
                 'run once it is upgraded (nothing was migrated)');
    const doctorText = spawnSync(kiv, ['--project', project, 'doctor']);
    assert.match(doctorText.stdout.toString(), /^Doctor \(read only\)\nDatabase intact: true\n/);
    assert.equal(doctorText.stderr.toString(),
                 'Storage: storage error: doctor found unresolved problems; inspect findings (no repairs applied)\n');
    // The repairs, the rebind of a moved folder (which proves no more of a store than it writes) included.
    for (const [name, id] of [['expire-claim', claim], ['rebind-root', PROJECT_ID]]) {
      const repair = kivJson(project, ['doctor', 'repair', name, '--id', id, '--expected-revision',
                                       String(revision), '--reason', 'r']);
      assert.equal(repair.status, 1, name);
      assert.equal(JSON.parse(repair.err).message, `storage error: ${olderText(current)}`, name);
    }
    assert.equal(schemaOf(project), current - 1);
  });
});

check('every write road of kiv-mcp upgrades an older store it is the first to meet', async () => {
  await withProject('older-mcp', async (project, current) => {
    // Each call on a server of its own, so that nothing of an earlier call meets the older store.
    const first = async (name, args) => {
      const revision = older(project, current);
      let answer;
      await withStdio(binary, project, async (client) => {
        answer = ok(await client.callTool({ name, arguments: args(revision) }));
      });
      assert.equal(schemaOf(project), current, name);
      return answer;
    };
    await first('kiv_event_append', (r) => ({ expected_revision: r, event_type: 'note.added', summary: 'first' }));
    await first('kiv_event_append',
                (r) => ({ request_id: 'q1', expected_revision: r, event_type: 'note.added', summary: 'named' }));
    const started = await first('kiv_session_start', (r) => ({
      work: 'W-02', conversation: 'c1', agent: 'a', provider: 'p', model: 'm', expected_revision: r }));
    await first('kiv_session_claim', (r) => ({ conversation: 'c1', action: 'acquire', expected_revision: r }));
    await first('kiv_session_checkpoint', (r) => ({
      conversation: 'c1', expected_revision: r, context_hash: HASH, digest: 'd', next_action: 'n' }));
    await first('kiv_work_transition', (r) => ({
      work: 'W-02', session: started.session.id, action: 'progress', reason: 'go', next_action: 'on',
      expected_revision: r }));
    await first('kiv_source_reindex', (r) => ({ expected_revision: r }));
    await first('kiv_session_end', (r) => ({ conversation: 'c1', expected_revision: r, outcome: 'ended' }));

  });
});

// What every read tool is called with: a session of the project's, an unknown request, a creation preview.
const readCalls = (session) => [
  ['kiv_project_status', {}], ['kiv_work_ready', {}], ['kiv_work_get', { work: 'W-01' }],
  ['kiv_context_compile', { work: 'W-01' }], ['kiv_search', { text: 'Item' }], ['kiv_session_get', { session }],
  ['kiv_session_list', {}], ['kiv_operation_get', { request_id: 'never-made' }],
  ['kiv_work_assess', { work: 'W-01' }], ['kiv_work_prepare', { work: 'W-01' }],
  ['kiv_completion_prepare', { work: 'W-01', report: 'r.json', evidence_key: 'E-1', level: 'locally_verified',
                               source_sha: 'a'.repeat(40) }],
  ['kiv_work_graph', {}], ['kiv_change_status', { request_id: 'c1', kind: 'create' }],
  ['kiv_change_preview', { request_id: 'c1', reason: 'more', change: { kind: 'create', title: 'More' } }],
  ['kiv_compaction_get', { session }],
];

// The read tools a listing publishes, but those answered before any project is chosen and the scoped read.
async function listedReads(client) {
  const { tools } = await client.listTools();
  return tools.filter((t) => t.annotations?.readOnlyHint && !['kiv_projects_list', 'kiv_workstream'].includes(t.name))
    .map((t) => t.name).sort();
}

// Every read tool, each the first call to meet the store taken back a schema: on a store it may write, it
// answers (the call upgraded the store); on one it may only read, the store is left as it is and the answer
// names the way on, which is no tool. No answer names a command or offers a restore. Gives the status answer.
async function readEveryTool(project, current, call, session, writable) {
  const database = join(project, '.kiv', 'state.db');
  let status;
  // Taken back once for the store that may only be read: no call upgrades it.
  if (!writable) {
    fixtureOut(project, 'older');
    chmodSync(database, 0o444);
  }
  try {
    for (const [name, args] of readCalls(session)) {
      if (writable) fixtureOut(project, 'older');
      const result = await call(name, args);
      const text = JSON.stringify(result.structuredContent ?? result.content);
      assert.equal(schemaOf(project), writable ? current : current - 1, name);
      assert.ok(!/restore \.kiv|`kiv source reindex`|kiv_source_reindex/.test(text), `${name}: ${text}`);
      if (writable) assert.ok(!text.includes('older than this program'), `${name}: ${text}`);
      else if (result.isError) assert.ok(text.includes(toolOlderText(current)), `${name}: ${text}`);
      if (name === 'kiv_project_status') status = result.structuredContent;
    }
  } finally {
    chmodSync(database, 0o644);
  }
  return status;
}

// The status of a project whose store may only be read: its organization sends the reader to the upgrade.
function outdatedStatus(status) {
  assert.match(status.next_action, /^The project store is intact at an older schema/);
  assert.deepEqual(status.organization.actions.map((a) => a.id), ['upgrade', 'recheck']);
}

// A store this server may only read: no tool upgrades it (kiv_source_reindex would fail as the read did), so
// the answer names the way on and no tool.
function toolOlderText(current) {
  return `database is intact at schema ${current - 1}, older than this program's schema ${current}; this ` +
    'server may only read the store: once it may write .kiv/state.db, the next tool call upgrades it';
}

check('every read tool of kiv-mcp upgrades an older store it is the first to meet, or names the way on',
      async () => {
  await withProject('older-reads', async (project, current) => {
    const session = fixtureOut(project, 'session', 'W-02');
    for (const writable of [true, false]) {
      // The flat listing names every tool.
      const transport = new StdioClientTransport({
        command: binary, args: ['--project', project], stderr: 'ignore',
        env: { ...getDefaultEnvironment(), KIV_MCP_TOOL_EXPOSURE_MODE: 'flat' } });
      const client = new Client({ name: 'kiv-older-reads', version: '1.0.0' });
      await client.connect(transport);
      try {
        assert.deepEqual(await listedReads(client), readCalls(session).map(([name]) => name).sort());
        const status = await readEveryTool(project, current,
                                           (name, args) => client.callTool({ name, arguments: args }), session,
                                           writable);
        if (!writable) outdatedStatus(status);
      } finally {
        await client.close();
      }
    }
  });
});

check('kiv-mcp over HTTP serves a registered older store as stdio does, and its first write upgrades it', async () => {
  await withProject('older-http', async (project, current) => {
    const revision = older(project, current);
    const token = 'older-store-token-'.padEnd(40, 'x');
    const registry = writeFile(tempDir('older-http-registry'), 'registry.toml', registryText({
      projects: [{ key: 'p', root: project, id: PROJECT_ID }],
      clients: [{ id: 'writer', tokenEnv: 'KIV_OLDER_TOKEN', read: ['p'], more: 'write = ["p"]\n' }] }));
    const env = { KIV_OLDER_TOKEN: token, KIV_MCP_TOOL_EXPOSURE_MODE: 'flat' };
    await withHttpServer(binary, registry, env, async (port) => {
      const client = await httpClient(port, token);
      try {
        const call = (name, args) => client.callTool({ name, arguments: { project: 'p', ...args } });
        const append = (request_id, expected_revision) => call('kiv_event_append', {
          request_id, expected_revision, event_type: 'note.added', summary: request_id });
        ok(await append('h1', revision));
        assert.equal(schemaOf(project), current);
        assert.equal(ok(await call('kiv_work_get', { work: 'W-01' })).work.external_key, 'W-01');
        ok(await append('h2', Number(fixtureOut(project, 'revision'))));
        const session = fixtureOut(project, 'session', 'W-02');
        assert.deepEqual(await listedReads(client), readCalls(session).map(([name]) => name).sort());
        for (const writable of [true, false])
          await readEveryTool(project, current, call, session, writable);

        // A backup of the schema before, restored offline while the server runs: the next read upgrades it.
        assert.equal(kivJson(project, ['status']).status, 0);
        const backup = join(project, '..', 'bk');
        const backedUp = kivJson(project, ['runtime', 'backup', '--output', backup]);
        assert.equal(backedUp.status, 0, backedUp.err);
        fixtureOut(backup, 'older-backup');
        const preview = kivJson(project, ['runtime', 'restore-preview', '--backup', backup]);
        assert.equal(preview.status, 0, preview.err);
        const restored = kivJson(project, ['runtime', 'restore', '--backup', backup, '--offline',
                                           '--expected-preview', JSON.parse(preview.out).fingerprint]);
        assert.equal(restored.status, 0, restored.err);
        assert.equal(schemaOf(project), current - 1);
        for (const [name, args] of readCalls(session)) {
          const text = JSON.stringify((await call(name, args)).structuredContent);
          assert.ok(!/older than this program|restore \.kiv/.test(text), `${name}: ${text}`);
          assert.equal(schemaOf(project), current, name);
        }
      } finally {
        await client.close();
      }
    });
  });
});

await runChecks(checks);
