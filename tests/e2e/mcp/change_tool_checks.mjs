// End-to-end checks of kiv-mcp's source change tools with the npm SDK client:
// a creation previewed, applied and queried over stdio and over HTTP with a
// bearer; the request identity and reason checks; edits narrowed to work
// fields and draft activation; a work edit previewed and applied with the
// server's own actor on its receipt; two clients with one request_id; a held
// host save lock; and a server killed with SIGKILL in the middle of an apply,
// whose change the status then shows pending and the recovery finishes.
// Usage: node change_tool_checks.mjs KIV_MCP STORE_FIXTURE
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { registryText, runChecks, tempDir, writeFile } from './server_support.mjs';
import { boundRefusal, errorResult, httpClient, ok, schemaRefusal, withHttpServer, withStdio as withStdioOf } from './tool_support.mjs';

const IDENTITY = 'source changes require kind create/batch/edit/work_edit and a stable request_id of 1..256 bytes';

const [binary, fixture] = process.argv.slice(2);
if (!binary || !fixture) {
  console.error('usage: node change_tool_checks.mjs KIV_MCP STORE_FIXTURE');
  process.exit(2);
}

const checks = [];
const check = (name, fn) => checks.push({ name, fn });

const PROJECT_ID = '01J0000000000000000000CHG1';
const TOKEN = 'c'.repeat(24) + 'kiv-mcp-change-token';
const OTHER_TOKEN = 'd'.repeat(24) + 'kiv-mcp-other-token';
const WORK_EDIT_NEXT = 'Call kiv_change_apply with this change, the same request_id/reason, project_revision as expected_revision and preview_fingerprint as expected_preview';

const withStdio = (project, fn) => withStdioOf(binary, project, fn);

const MANIFEST = '[project]\nname = "changes"\n\n[[sources]]\ndomain = "ledger"\nrole = "primary"\npath = "work.yaml"\n' +
  'adapter = "yaml-ledger-v1"\n';
// A project whose store the fixture made and whose ledger (W-01..W-04, a draft D-1) a write through the server indexed.
async function changeProject(tag) {
  const project = join(tempDir(tag), 'project');
  mkdirSync(project);
  execFileSync(fixture, [project, PROJECT_ID]);
  writeFileSync(join(project, '.kiv', 'project.toml'), MANIFEST);
  let text = 'work_items:\n';
  for (const key of ['W-01', 'W-02', 'W-03', 'W-04']) text += `  - {id: ${key}, title: Item ${key}, status: ready, acceptance: [Done]}\n`;
  text += '  - {id: D-1, title: Later, status: draft, acceptance: [Done]}\n';
  writeFileSync(join(project, 'work.yaml'), text);
  // A write refreshes the sources before its revision check, and what the refresh committed stays.
  await withStdio(project, async (client) => {
    const noted = await client.callTool({ name: 'kiv_event_append', arguments: {
      expected_revision: 0, event_type: 'note.added', summary: 'indexed' } });
    if (noted.isError) assert.equal(noted.structuredContent.code, 'RevisionConflict');
  });
  return project;
}
const ledger = (project) => readFileSync(join(project, 'work.yaml'), 'utf8');
const hex = (text) => createHash('sha256').update(text).digest('hex');
// The runtime's request key of a change, as the server derives it.
const changeKey = (client, kind, requestId) => `mcp-source-${hex(JSON.stringify([client, kind, requestId]))}`;
const mutationDirs = (project, prefix) => {
  const area = join(project, '.kiv', 'mutations');
  return existsSync(area) ? readdirSync(area).filter((n) => n.startsWith(prefix) && !n.endsWith('.lock')) : [];
};
const hostReceipt = (project, client, kind, requestId) => {
  const name = `host-save-${hex(JSON.stringify([PROJECT_ID, changeKey(client, kind, requestId)]))}`;
  return JSON.parse(readFileSync(join(project, '.kiv', 'mutations', name, 'receipt.json'), 'utf8'));
};

function hints(value) {
  assert.equal(value.journal, 'source_change');
  assert.equal(value.outcome_query, 'kiv_change_status');
  assert.equal(value.recovery_tool, 'kiv_change_recover');
}

// A creation through its whole road; `extra` is what the transport adds to every call.
async function createThroughReview(client, project, requestId, title, extra = {}) {
  const call = (name, args) => client.callTool({ name, arguments: { ...extra, ...args } });
  const unseen = ok(await call('kiv_change_status', { request_id: requestId, kind: 'create' }));
  assert.equal(unseen.found, false);
  assert.equal(unseen.change_kind, 'create');
  hints(unseen);

  const before = ledger(project);
  const change = { kind: 'create', title };
  const preview = ok(await call('kiv_change_preview', { request_id: requestId, reason: 'more work', change }));
  assert.equal(preview.read_only, true);
  assert.equal(preview.runtime_write_performed, false);
  assert.equal(preview.source_write_performed, false);
  assert.equal(preview.request_id, requestId);
  hints(preview);
  assert.equal(ledger(project), before);

  const applied = ok(await call('kiv_change_apply', {
    request_id: requestId, reason: 'more work', change, expected_revision: preview.project_revision,
    expected_preview: preview.preview.fingerprint }));
  assert.equal(applied.status, 'completed');
  hints(applied);
  assert.notEqual(ledger(project), before);
  assert.match(ledger(project), new RegExp(title));
  const found = ok(await call('kiv_change_status', { request_id: requestId, kind: 'create' }));
  assert.equal(found.found, true);
  assert.equal(found.status, 'completed');
  return applied;
}

check('over stdio a creation is previewed without writing, applied with its review and found again', async () => {
  const project = await changeProject('create-stdio');
  await withStdio(project, async (client) => {
    await createThroughReview(client, project, 'c1', 'Write the guide');
    assert.equal(mutationDirs(project, 'work-create-').length, 1);
  });
});

check('request identities and reasons are checked; a bad status kind fails even without a store', async () => {
  const project = await changeProject('identity');
  await withStdio(project, async (client) => {
    const change = { kind: 'create', title: 'T' };
    const preview = (request_id, reason = 'r') =>
      client.callTool({ name: 'kiv_change_preview', arguments: { request_id, reason, change } });
    ok(await preview('r'.repeat(256)));
    // Its bounds are the published schema's, checked before the call runs: 1..256 bytes, not blank, no
    // control character; a reason of 1..4096 bytes, not blank.
    // Refused in the words of the change's identity and reason.
    boundRefusal(await preview('r'.repeat(257)), '/request_id', 'a string of at most 256 characters', IDENTITY);
    boundRefusal(await preview('é'.repeat(129)), '/request_id', 'a string of at most 256 bytes', IDENTITY);
    boundRefusal(await preview(''), '/request_id', 'a string of at least 1 character', IDENTITY);
    for (const id of ['   ', 'a\tb', 'a\u007f', 'a\u0085'])
      boundRefusal(await preview(id), '/request_id', 'a string that is not blank and holds no control character',
                   IDENTITY);
    ok(await preview('r', 'y'.repeat(4096)));
    for (const [reason, expected] of [['', 'a string of at least 1 character'], ['   ', 'a string that is not blank'],
                                      ['y'.repeat(4097), 'a string of at most 4096 characters']])
      boundRefusal(await preview('r', reason), '/reason', expected, 'change reason requires 1..4096 bytes');
  });
  const empty = join(tempDir('no-store'), 'project');
  mkdirSync(empty);
  await withStdio(empty, async (client) => {
    boundRefusal(await client.callTool({ name: 'kiv_change_status', arguments: { request_id: 'r1', kind: 'Create' } }),
                 '/kind', 'one of create, batch, edit, work_edit', IDENTITY);
    boundRefusal(await client.callTool({ name: 'kiv_change_status', arguments: { request_id: 'a\tb', kind: 'create' } }),
                 '/request_id', 'a string that is not blank and holds no control character', IDENTITY);
  });
});

check('edits reach only work fields and draft activation; a work edit applies as its preview returned it', async () => {
  const project = await changeProject('edits');
  await withStdio(project, async (client) => {
    const fingerprint = ok(await client.callTool({ name: 'kiv_change_preview', arguments: {
      request_id: 'probe', reason: 'r', change: { kind: 'work_edit', work: 'W-01', fields: { title: 'x' } } } }))
      .change.source_fingerprint;
    // Each refused by the published schema, which names the member that leaves the two edits.
    const refused = [
      { operation: 'confirm_ordinary', work: 'W-01', source_fingerprint: fingerprint, policy_fingerprint: 'a'.repeat(64),
        kind: 'user_confirmation', basis: 'said so', confirmed_at: 1700000001000, artifacts: [] },
      { operation: 'document', change: { operation: 'create_draft', path: 'adr/0001.md', title: 'x', body: 'y' } },
      { operation: 'fields', kind: 'goal', target: 'G-1', source_fingerprint: fingerprint, fields: { title: 'x' } },
    ];
    const members = ['/change/change/operation', '/change/change/operation', '/change/change/kind'];
    for (const [i, change] of refused.entries())
      schemaRefusal(await client.callTool({ name: 'kiv_change_preview', arguments: {
        request_id: 'e1', reason: 'r', change: { kind: 'edit', change } } }), members[i]);

    const before = ledger(project);
    const preview = ok(await client.callTool({ name: 'kiv_change_preview', arguments: {
      request_id: 'w1', reason: 'clearer title', change: { kind: 'work_edit', work: 'W-01', fields: { title: 'Renamed item' } } } }));
    assert.equal(preview.change.kind, 'work_edit');
    assert.equal(preview.change_kind, 'work_edit');
    assert.equal(preview.guidance.next_action, WORK_EDIT_NEXT);
    assert.equal(ledger(project), before);
    const applied = ok(await client.callTool({ name: 'kiv_change_apply', arguments: {
      request_id: 'w1', reason: 'clearer title', change: preview.change, expected_revision: preview.project_revision,
      expected_preview: preview.preview_fingerprint } }));
    hints(applied);
    assert.equal(applied.view, 'work_edit');
    assert.match(ledger(project), /Renamed item/);
    assert.deepEqual(hostReceipt(project, 'stdio', 'work_edit', 'w1').plan.request.actor,
                     { host: 'kiv-mcp', subject: 'stdio', origin: 'delegated_agent' });
    const seen = ok(await client.callTool({ name: 'kiv_change_status', arguments: { request_id: 'w1', kind: 'work_edit' } }));
    assert.equal(seen.found, true);
  });
});

check('while another process holds the host save lock an apply fails at once with MutationConflict', async () => {
  const project = await changeProject('lock');
  await withStdio(project, async (client) => {
    const edit = (request_id, title) => ({ request_id, reason: 'r', change: { kind: 'work_edit', work: 'W-02', fields: { title } } });
    const first = ok(await client.callTool({ name: 'kiv_change_preview', arguments: edit('l0', 'First') }));
    ok(await client.callTool({ name: 'kiv_change_apply', arguments: { ...edit('l0', 'First'), change: first.change,
      expected_revision: first.project_revision, expected_preview: first.preview_fingerprint } }));

    const preview = ok(await client.callTool({ name: 'kiv_change_preview', arguments: edit('l1', 'Second') }));
    const lock = join(project, '.kiv', 'mutations',
                      `host-save-${hex(JSON.stringify([PROJECT_ID, changeKey('stdio', 'work_edit', 'l1')]))}.lock`);
    // In a process group of its own, so that the holder and its sleep end together.
    const holder = spawn('flock', ['-x', lock, '-c', 'echo held; exec sleep 60'],
                         { stdio: ['ignore', 'pipe', 'ignore'], detached: true });
    try {
      await new Promise((resolve, reject) => {
        holder.stdout.on('data', (d) => { if (String(d).includes('held')) resolve(); });
        holder.on('error', reject);
        holder.on('close', (status) => reject(new Error(`flock ended with ${status}`)));
      });
      const held = await client.callTool({ name: 'kiv_change_apply', arguments: { ...edit('l1', 'Second'),
        change: preview.change, expected_revision: preview.project_revision, expected_preview: preview.preview_fingerprint } });
      assert.equal(held.isError, true);
      assert.equal(held.structuredContent.code, 'MutationConflict', JSON.stringify(held.structuredContent));
      assert.doesNotMatch(ledger(project), /Second/);
    } finally {
      process.kill(-holder.pid, 'SIGKILL');
    }
  });
});

check('over HTTP with a bearer a creation applies, two clients with one request_id reach two receipts', async () => {
  const project = await changeProject('create-http');
  const work = tempDir('change-registry');
  const registry = writeFile(work, 'registry.toml', registryText({
    projects: [{ key: 'p', root: project, id: PROJECT_ID }],
    clients: [{ id: 'writer', tokenEnv: 'KIV_CHANGE_TOKEN', read: ['p'], more: 'write = ["p"]\n' },
              { id: 'other', tokenEnv: 'KIV_OTHER_TOKEN', read: ['p'], more: 'write = ["p"]\n' }] }));
  await withHttpServer(binary, registry, { KIV_CHANGE_TOKEN: TOKEN, KIV_OTHER_TOKEN: OTHER_TOKEN }, async (port) => {
    const writer = await httpClient(port, TOKEN);
    const other = await httpClient(port, OTHER_TOKEN);
    try {
      await createThroughReview(writer, project, 'same', 'Written by the writer', { project: 'p' });
      await createThroughReview(other, project, 'same', 'Written by the other', { project: 'p' });
      assert.equal(mutationDirs(project, 'work-create-').length, 2);

      const preview = ok(await writer.callTool({ name: 'kiv_change_preview', arguments: {
        project: 'p', request_id: 'w1', reason: 'r', change: { kind: 'work_edit', work: 'W-03', fields: { summary: 'Shared' } } } }));
      ok(await writer.callTool({ name: 'kiv_change_apply', arguments: {
        project: 'p', request_id: 'w1', reason: 'r', change: preview.change, expected_revision: preview.project_revision,
        expected_preview: preview.preview_fingerprint } }));
      assert.deepEqual(hostReceipt(project, 'writer', 'work_edit', 'w1').plan.request.actor,
                       { host: 'kiv-mcp', subject: 'writer', origin: 'delegated_agent' });
      assert.equal(ok(await other.callTool({ name: 'kiv_change_status', arguments: {
        project: 'p', request_id: 'w1', kind: 'work_edit' } })).found, false);
    } finally {
      await writer.close();
      await other.close();
    }
  });
});

// kiv-mcp over stdio under strace, whose first rename in the project folder
// (the ledger's replacement, which a creation makes only after its prepared
// receipt is durable) meets `fault`: killed with SIGKILL on entry, or failed.
async function faultAtLedgerReplace(project, fault) {
  const renames = 'rename,renameat,renameat2';
  const transport = new StdioClientTransport({
    command: 'strace',
    args: ['-f', '-qq', '-o', '/dev/null', '-P', project, '-e', `trace=${renames}`, '-e',
           `inject=${renames}:${fault}:when=1`, binary, '--project', project],
    stderr: 'ignore' });
  const client = new Client({ name: 'kiv-change-crash', version: '1.0.0' });
  await client.connect(transport);
  return client;
}

check('an apply that fails after its receipt answers with the hints, ok false and its error', async () => {
  const project = await changeProject('failed-write');
  const change = { kind: 'create', title: 'Written on recovery' };
  const client = await faultAtLedgerReplace(project, 'error=EIO');
  try {
    const preview = ok(await client.callTool({ name: 'kiv_change_preview', arguments: { request_id: 'f1', reason: 'r', change } }));
    const failed = await client.callTool({ name: 'kiv_change_apply', arguments: {
      request_id: 'f1', reason: 'r', change, expected_revision: preview.project_revision,
      expected_preview: preview.preview.fingerprint } });
    assert.equal(failed.isError, true);
    const value = failed.structuredContent;
    hints(value);
    assert.equal(value.ok, false);
    assert.equal(value.status, 'pending_recovery', JSON.stringify(value));
    assert.equal(typeof value.error.code, 'string');
    assert.equal(typeof value.error.message, 'string');
    assert.equal(value.change_kind, 'create');
    assert.doesNotMatch(ledger(project), /Written on recovery/);
  } finally {
    await client.close();
  }
  // Recovered by a server of its own: strace counts its injection per thread, and the first server's
  // call threads end when idle, so a later call there could meet the failure again.
  await withStdio(project, async (again) => {
    const revision = ok(await again.callTool({ name: 'kiv_work_ready', arguments: { limit: 1 } })).project_revision;
    assert.equal(ok(await again.callTool({ name: 'kiv_change_recover', arguments: {
      request_id: 'f1', kind: 'create', expected_revision: revision } })).status, 'completed');
  });
  assert.match(ledger(project), /Written on recovery/);
});

check('kill -9 of kiv-mcp during an apply leaves the change pending, and recover finishes it', async () => {
  const project = await changeProject('crash');
  const change = { kind: 'create', title: 'Survives the kill' };
  const before = ledger(project);
  const client = await faultAtLedgerReplace(project, 'signal=KILL');
  const preview = ok(await client.callTool({ name: 'kiv_change_preview', arguments: { request_id: 'k1', reason: 'r', change } }));
  await assert.rejects(client.callTool({ name: 'kiv_change_apply', arguments: {
    request_id: 'k1', reason: 'r', change, expected_revision: preview.project_revision, expected_preview: preview.preview.fingerprint } }));
  await client.close().catch(() => {});
  assert.equal(ledger(project), before);

  await withStdio(project, async (again) => {
    const pending = ok(await again.callTool({ name: 'kiv_change_status', arguments: { request_id: 'k1', kind: 'create' } }));
    assert.equal(pending.found, true);
    assert.equal(pending.status, 'pending_recovery', JSON.stringify(pending));
    assert.equal(pending.phase, 'prepared');
    const revision = ok(await again.callTool({ name: 'kiv_work_ready', arguments: { limit: 1 } })).project_revision;
    const recovered = ok(await again.callTool({ name: 'kiv_change_recover', arguments: {
      request_id: 'k1', kind: 'create', expected_revision: revision } }));
    assert.equal(recovered.status, 'completed', JSON.stringify(recovered));
    hints(recovered);
    assert.equal(ledger(project).split('Survives the kill').length, 2);
    const done = ok(await again.callTool({ name: 'kiv_change_status', arguments: { request_id: 'k1', kind: 'create' } }));
    assert.equal(done.status, 'completed');
  });
  const checked = JSON.parse(execFileSync(fixture, [project, 'check']).toString());
  assert.equal(checked.integrity, 'ok');
});

await runChecks(checks);
