// A store of the schema before the current one (as the release before left
// it, or a restore of its backup put it back) takes the first write on every
// write road of `kiv` and of `kiv-mcp`: before each write the store is taken
// back to that schema, the write is the first command to meet it, and it
// leaves the store at the current schema. The roads that only read (and the
// doctor) name it in the doctor's words and leave it as it is; the previews of
// source configure and relocate dry-run an upgraded copy, and their accepts
// upgrade it. A server over HTTP starts on a registry naming such a store and
// serves it as over stdio.
// Usage: node older_store_writes.mjs KIV KIV_MCP STORE_FIXTURE
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { copyFileSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { registryText, runChecks, tempDir, writeFile } from './server_support.mjs';
import { errorResult, httpClient, ok, withHttpServer, withStdio } from './tool_support.mjs';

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

    // What may only read names the older store as the doctor does, and leaves it as it is.
    const revision = older(project, current);
    const cached = kivJson(project, ['status', '--cached']);
    assert.equal(cached.status, 1);
    assert.equal(JSON.parse(cached.err).message, `storage error: ${olderText(current)}`);
    const doctor = kivJson(project, ['doctor']);
    assert.equal(doctor.status, 1);
    const finding = JSON.parse(doctor.out).findings.find((f) => f.code === 'runtime_checks_unavailable');
    assert.equal(finding.message, `storage error: ${olderText(current)}`);
    const repair = kivJson(project, ['doctor', 'repair', 'expire-claim', '--id', claim, '--expected-revision',
                                     String(revision), '--reason', 'r']);
    assert.equal(repair.status, 1);
    assert.equal(JSON.parse(repair.err).message, `storage error: ${olderText(current)}`);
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

    older(project, current);
    await withStdio(binary, project, async (client) => {
      errorResult(await client.callTool({ name: 'kiv_work_get', arguments: { work: 'W-01' } }), 'Storage',
                  `storage error: ${olderText(current)}`);
    });
    assert.equal(schemaOf(project), current - 1);
  });
});

check('kiv-mcp over HTTP serves a registered older store as stdio does, and its first write upgrades it', async () => {
  await withProject('older-http', async (project, current) => {
    const revision = older(project, current);
    const token = 'older-store-token-'.padEnd(40, 'x');
    const registry = writeFile(tempDir('older-http-registry'), 'registry.toml', registryText({
      projects: [{ key: 'p', root: project, id: PROJECT_ID }],
      clients: [{ id: 'writer', tokenEnv: 'KIV_OLDER_TOKEN', read: ['p'], more: 'write = ["p"]\n' }] }));
    await withHttpServer(binary, registry, { KIV_OLDER_TOKEN: token }, async (port) => {
      const client = await httpClient(port, token);
      try {
        const call = (name, args) => client.callTool({ name, arguments: { project: 'p', ...args } });
        const append = (request_id, expected_revision) => call('kiv_event_append', {
          request_id, expected_revision, event_type: 'note.added', summary: request_id });
        errorResult(await call('kiv_work_get', { work: 'W-01' }), 'Storage', `storage error: ${olderText(current)}`);
        assert.equal(schemaOf(project), current - 1);
        ok(await append('h1', revision));
        assert.equal(schemaOf(project), current);
        assert.equal(ok(await call('kiv_work_get', { work: 'W-01' })).work.external_key, 'W-01');
        ok(await append('h2', Number(fixtureOut(project, 'revision'))));
      } finally {
        await client.close();
      }
    });
  });
});

await runChecks(checks);
