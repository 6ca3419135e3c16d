// End-to-end checks of kiv_workstream through the real kiv-mcp over HTTP with
// bearer tokens and operator workstream grants, with the npm SDK client, on a
// project whose workstream ledger declares two workstreams ("core" owns
// C-0001.., "docs" owns D-0001..). Sessions and checkpoints are made with
// the kiv program, which writes the project the way a local agent would.
// Usage: node workstream_tool_checks.mjs KIV_MCP WORKSTREAM_FIXTURE STORE_FIXTURE KIV
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { appendFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { registryText, runChecks, tempDir, writeFile } from './server_support.mjs';
import { errorResult, httpClient, ledgerProject, ok, withHttpServer } from './tool_support.mjs';

const [binary, fixture, storeFixture, kiv] = process.argv.slice(2);
if (!binary || !fixture || !storeFixture || !kiv) {
  console.error('usage: node workstream_tool_checks.mjs KIV_MCP WORKSTREAM_FIXTURE STORE_FIXTURE KIV');
  process.exit(2);
}

const checks = [];
const check = (name, fn) => checks.push({ name, fn });

const PROJECT_ID = '01J0000000000000000000WS01';
const LEGACY_ID = '01J0000000000000000000WS02';
const CORE = '01HZX3V8K9Q2M4N6P7R8S9T0W1';
const DOCS = '01HZX3V8K9Q2M4N6P7R8S9T0W2';
const MISSING = '01J00000000000000000000000';
const golden = JSON.parse(readFileSync(join(dirname(fileURLToPath(import.meta.url)), 'golden',
                                            'workstream_capabilities.json'), 'utf8'));

const DENIED = ['WorkstreamAccessDenied', 'workstream access denied'];
const MISMATCH = ['InvalidInput', 'invalid input: tool arguments do not match the tool schema'];

function workstreamProject(tag, items) {
  const project = join(tempDir(tag), 'project');
  mkdirSync(project);
  execFileSync(fixture, [project, PROJECT_ID, ...(items ? [String(items)] : [])]);
  return project;
}

function kivJson(project, args) {
  return JSON.parse(execFileSync(kiv, [...args, '--project', project, '--json'], { encoding: 'utf8' }));
}

// A session on `work` with one checkpoint and one artifact of its start, made
// by the kiv program; the session, checkpoint and artifact ids.
function sessionWithCheckpoint(project, work) {
  const revision = () => String(kivJson(project, ['status']).project_revision);
  const started = kivJson(project, ['session', 'start', '--work', work, '--agent', `agent-${work}`,
                                    '--provider', 'p', '--model', 'm', '--expected-revision', revision()]);
  const session = started.session.id;
  const saved = kivJson(project, ['session', 'checkpoint', '--session', session, '--context-hash', 'c'.repeat(64),
                                  '--digest', 'Read the ledger', '--next-action', 'Write the parser',
                                  '--expected-project-revision', revision()]);
  const file = writeFile(project, `${work}.log`, `log of ${work}\n`);
  const added = kivJson(project, ['artifact', 'add', '--type', 'log', '--mime', 'text/plain', '--source-event',
                                  started.event.id, '--expected-revision', revision(), file]);
  return { session, checkpoint: saved.checkpoint.id, artifact: added.artifact.id };
}

const grant = (project, workstream, version = 1) =>
  `[[clients.workstreams]]\nproject = "${project}"\nworkstream_id = "${workstream}"\nauthority_version = ${version}\n`;

const CLIENTS = {
  none: { read: ['p'] },
  core: { read: ['p'], more: grant('p', CORE) },
  both: { read: ['p'], more: grant('p', CORE) + grant('p', DOCS) },
  stale: { read: ['p'], more: grant('p', CORE, 2) },
  legacy: { read: ['q'], more: grant('q', CORE) },
  plain: { read: ['q'] },
};

// kiv-mcp over HTTP on the projects, one SDK client per entry of CLIENTS; fn gets a caller by client name.
async function withClients(project, legacy, fn) {
  const projects = [{ key: 'p', root: project, id: PROJECT_ID }];
  if (legacy) projects.push({ key: 'q', root: legacy, id: LEGACY_ID });
  const names = Object.keys(CLIENTS).filter((name) => legacy || !CLIENTS[name].read.includes('q'));
  const token = (name) => `${name}-`.padEnd(32, 'w') + 'kiv-workstream-token';
  const env = Object.fromEntries(names.map((name) => [`KIV_TOKEN_${name.toUpperCase()}`, token(name)]));
  const registry = writeFile(tempDir('workstream-http'), 'registry.toml', registryText({
    version: 2, projects,
    clients: names.map((name) => ({ id: name, tokenEnv: `KIV_TOKEN_${name.toUpperCase()}`, ...CLIENTS[name] })) }));
  await withHttpServer(binary, registry, env, async (port) => {
    const clients = {};
    for (const name of names) clients[name] = await httpClient(port, token(name));
    try {
      const call = (name, args, project = 'p') =>
        clients[name].callTool({ name: 'kiv_workstream', arguments: { project, protocol_version: 1, ...args } });
      call.tool = (name, tool, args, project = 'p') =>
        clients[name].callTool({ name: tool, arguments: { project, ...args } });
      await fn(call);
    } finally {
      for (const client of Object.values(clients)) await client.close();
    }
  });
}

function envelope(result, workstream) {
  const value = ok(result);
  assert.equal(value.ok, true);
  assert.equal(value.read_only, true);
  assert.equal(value.protocol_version, 1);
  assert.equal(value.workstream.id, workstream);
  assert.match(value.scope_binding, /^[0-9a-f]{64}$/);
  return value;
}

check('capabilities, the protocol version, the action names and the selectors', async () => {
  const legacy = ledgerProject(storeFixture, LEGACY_ID, 'workstream-legacy');
  await withClients(workstreamProject('protocol'), legacy, async (call) => {
    for (const [name, project] of [['none', 'p'], ['core', 'p'], ['legacy', 'q']]) {
      const result = await call(name, { action: 'capabilities' }, project);
      assert.deepEqual(ok(result), golden);
      assert.equal(result.content[0].text, JSON.stringify(golden));
    }
    assert.deepEqual(ok(await call('core', { action: 'capabilities', args: {}, work: null })), golden);
    const unsupported = ['Unsupported', 'operation is not implemented: unsupported shared workstream protocol or action'];
    for (const args of [{ action: 'capabilities', protocol_version: 2 }, { action: 'Capabilities' }, { action: 'write' }])
      errorResult(await call('core', args), ...unsupported);
    const noSelectors = ['InvalidInput', 'invalid input: capabilities/list take no selectors or action arguments'];
    for (const args of [{ action: 'capabilities', work: 'C-0001' }, { action: 'capabilities', args: { kind: 'work' } },
                        { action: 'list', workstream: CORE }])
      errorResult(await call('core', args), ...noSelectors);
    for (const args of [{ action: 'list', workstream: 'core' }, { action: 'catalog', session: 'C-0001' },
                        { action: 'list', extra: 1 }, { action: 'list', args: [] }, { action: 'list', args: null },
                        { action: 'list', protocol_version: undefined }])
      errorResult(await call('core', args), ...MISMATCH);
  });
});

check('the gates: grant, enablement, legacy tools, pinned authority and the choice of workstream', async () => {
  const legacy = ledgerProject(storeFixture, LEGACY_ID, 'workstream-legacy-gates');
  const project = workstreamProject('gates');
  await withClients(project, legacy, async (call) => {
    for (const action of ['list', 'catalog', 'recovery'])
      errorResult(await call('none', { action, ...(action === 'catalog' ? { args: { kind: 'work' } } : {}) }), ...DENIED);
    errorResult(await call('legacy', { action: 'list' }, 'q'), 'Unsupported',
                'operation is not implemented: workstreams must be explicitly enabled by the project operator');
    const legacyOnly = 'operation is not implemented: shared workstream operations require kiv_workstream; inspect ' +
                       'its capabilities; this legacy operation was not executed';
    errorResult(await call.tool('core', 'kiv_work_get', { work: 'C-0001' }), 'Unsupported', legacyOnly);
    errorResult(await call.tool('none', 'kiv_work_ready', {}), 'Unsupported', legacyOnly);
    // A project without workstreams serves its ordinary tools to a client without a grant.
    assert.equal(ok(await call.tool('plain', 'kiv_work_ready', {}, 'q')).read_only, true);
    errorResult(await call('stale', { action: 'list' }), 'WorkstreamStaleAuthority',
                'workstream authority has changed; refresh the permission binding');
    errorResult(await call('stale', { action: 'catalog', args: { kind: 'work' } }), 'WorkstreamStaleAuthority',
                'workstream authority has changed; refresh the permission binding');
    errorResult(await call('both', { action: 'catalog', args: { kind: 'work' } }), 'WorkstreamScopeRequired',
                'an explicit workstream is required');

    const listed = ok(await call('both', { action: 'list' }));
    assert.equal(listed.ok, true);
    assert.equal(listed.read_only, true);
    assert.deepEqual(listed.workstreams.map((w) => [w.id, w.external_key]), [[CORE, 'core'], [DOCS, 'docs']]);
    // The only readable workstream needs no selector; a work item binds its own.
    envelope(await call('core', { action: 'catalog', args: { kind: 'work' } }), CORE);
    envelope(await call('both', { action: 'catalog', work: 'D-0001', args: { kind: 'work' } }), DOCS);
    errorResult(await call('both', { action: 'catalog', work: 'D-0001', workstream: CORE, args: { kind: 'work' } }),
                'WorkstreamBindingMismatch', 'workstream, work and session bindings do not agree');

    // Sources that moved under the store: nothing can be proven about the boundary.
    appendFileSync(join(project, 'work.yaml'), '  - {id: C-9999, title: New, status: ready, workstream: core}\n');
    const boundary = ['SourceStale', 'source is stale: workstream boundary cannot be verified; the project operator ' +
                                     'must check sources and explicitly reindex'];
    errorResult(await call('core', { action: 'list' }), ...boundary);
    errorResult(await call('core', { action: 'catalog', args: { kind: 'work' } }), ...boundary);
    assert.deepEqual(ok(await call('core', { action: 'capabilities' })), golden);

    // A manifest that registers a workstream ledger is enough, while the catalog is still legacy.
    const manifest = join(legacy, '.kiv', 'project.toml');
    writeFileSync(manifest, readFileSync(manifest, 'utf8').replace('"yaml-ledger-v1"', '"yaml-workstream-ledger-v1"'));
    errorResult(await call.tool('plain', 'kiv_work_ready', {}, 'q'), 'Unsupported', legacyOnly);
  });
});

check('visibility: objects of another workstream read as missing; catalogs, cursors, limits, references', async () => {
  const project = workstreamProject('visibility');
  const docs = sessionWithCheckpoint(project, 'D-0001');
  const core = sessionWithCheckpoint(project, 'C-0001');
  await withClients(project, null, async (call) => {
    const docsEvents = envelope(await call('both', { action: 'events', workstream: DOCS, args: { limit: 100 } }), DOCS);
    const docsEvent = docsEvents.result.page.events.find((e) => e.session_id === docs.session);
    assert.ok(docsEvent, JSON.stringify(docsEvents.result.page));
    const coreEvents = envelope(await call('core', { action: 'events', args: { limit: 100 } }), CORE);
    assert.ok(coreEvents.result.page.events.every((e) => e.session_id !== docs.session));
    const coreEvent = coreEvents.result.page.events.find((e) => e.session_id === core.session);

    const object = (kind, reference) => call('core', { action: 'object', args: { kind, reference } });
    for (const [kind, reference] of [['event', docsEvent.id], ['event', MISSING], ['checkpoint', docs.checkpoint],
                                     ['checkpoint', MISSING], ['artifact', docs.artifact], ['artifact', MISSING],
                                     ['session', docs.session],
                                     ['work', 'D-0001'], ['work', 'NOPE-1'], ['evidence', 'E-1']])
      errorResult(await object(kind, reference), ...DENIED);
    assert.equal(envelope(await object('event', coreEvent.id), CORE).result.id, coreEvent.id);
    assert.equal(envelope(await object('checkpoint', core.checkpoint), CORE).result.id, core.checkpoint);
    assert.equal(envelope(await object('session', core.session), CORE).result.id, core.session);
    const artifact = envelope(await object('artifact', core.artifact), CORE).result;
    assert.deepEqual(Object.keys(artifact).sort(), ['artifact_type', 'id', 'locator', 'mime', 'project_id', 'revision',
                                                    'sha256', 'size', 'source_event_id']);
    assert.equal(artifact.size, 'log of C-0001\n'.length);
    const work = envelope(await object('work', 'C-0001'), CORE).result;
    assert.deepEqual(Object.keys(work).sort(), ['item', 'project_revision', 'source']);
    assert.equal(work.item.external_key, 'C-0001');
    assert.equal(work.source.adapter, 'yaml-workstream-ledger-v1');
    errorResult(await object('session', 'C-0001'), 'InvalidInput', 'invalid input: this object requires an ID');
    errorResult(await object('work_item', 'C-0001'), 'Unsupported',
                'operation is not implemented: unsupported scoped object kind');

    const catalog = (args, name = 'core', more = {}) => call(name, { action: 'catalog', args, ...more });
    const sourceOnly = ['Unsupported', 'operation is not implemented: whole-source catalogs require project-level access'];
    errorResult(await catalog({ kind: 'source' }), ...sourceOnly);
    const first = envelope(await catalog({ kind: 'work', limit: 1 }), CORE).result;
    errorResult(await catalog({ kind: 'source', cursor: { ...first.next_cursor, scope_binding: 'x' } }), ...sourceOnly);
    errorResult(await catalog({ kind: 'work', cursor: first.next_cursor }, 'both', { workstream: DOCS }), ...DENIED);
    errorResult(await catalog({ kind: 'work', cursor: { ...first.next_cursor, version: 2 } }), ...DENIED);
    for (const limit of [0, 101])
      for (const action of ['catalog', 'events', 'search'])
        errorResult(await call('core', { action, args: { ...(action === 'catalog' ? { kind: 'work' } : {}), limit } }),
                    'InvalidInput', 'invalid input: limit must be 1..100');
    errorResult(await call('core', { action: 'recovery', args: { limit: 5 } }), 'InvalidInput',
                'invalid input: recovery takes selectors only');
    errorResult(await call('core', { action: 'context', args: { checkpoint: core.checkpoint, after_revision: 1 } }),
                'InvalidInput', 'invalid input: use checkpoint or after_revision, not both');

    const recovery = envelope(await call('core', { action: 'recovery', session: core.session }), CORE).result;
    assert.equal(recovery.session.id, core.session);
    assert.equal(recovery.checkpoint.id, core.checkpoint);
    const candidates = envelope(await call('core', { action: 'recovery', work: 'C-0001' }), CORE).result.candidates;
    assert.deepEqual(candidates.map((s) => s.id), [core.session]);
    errorResult(await call('core', { action: 'recovery', session: docs.session }), ...DENIED);

    const search = envelope(await call('core', { action: 'search', args: { text: 'Item', kind: 'work', state: 'ready' } }),
                            CORE).result;
    assert.ok(search.hits.length > 0);
    assert.ok(search.hits.every((hit) => hit.external_key.startsWith('C-')), JSON.stringify(search.hits));
    errorResult(await call('core', { action: 'search', args: { work: 'D-0001' } }), ...DENIED);
    errorResult(await call('core', { action: 'search', args: { state: 'ready', status: 'ready' } }), ...MISMATCH);

    // Any write moves the revision: a catalog cursor of the older page is then stale.
    sessionWithCheckpoint(project, 'C-0002');
    const stale = await catalog({ kind: 'work', cursor: first.next_cursor });
    assert.equal(stale.isError, true);
    assert.equal(stale.structuredContent.code, 'RevisionConflict', JSON.stringify(stale.structuredContent));
  });
});

check('cursors: their extra keys, their written form, and a walk that lists each visible item once', async () => {
  const project = workstreamProject('cursors', 9);
  sessionWithCheckpoint(project, 'C-0001');
  await withClients(project, null, async (call) => {
    const seen = [];
    let cursor;
    let page;
    do {
      const result = await call('core', { action: 'catalog', args: { kind: 'work', limit: 2, ...(cursor ? { cursor } : {}) } });
      page = envelope(result, CORE).result;
      seen.push(...page.page.items.map((entry) => entry.item.external_key));
      assert.equal(page.page.next_cursor, null);
      assert.equal(page.page.has_more, page.next_cursor !== null);
      if (page.next_cursor) {
        assert.ok(result.content[0].text.includes('"next_cursor":{"cursor":{"after_id":'), result.content[0].text);
        assert.deepEqual(Object.keys(page.next_cursor), ['cursor', 'scope_binding', 'version']);
        assert.equal(page.next_cursor.version, 1);
        assert.equal(page.next_cursor.scope_binding, envelope(result, CORE).scope_binding);
      }
      cursor = page.next_cursor;
    } while (cursor);
    // Pages run in id order; each visible item comes once, and no other.
    assert.deepEqual([...seen].sort(), ['C-0001', 'C-0002', 'C-0003', 'C-0004', 'C-0005']);
    assert.equal(page.page.total, 5);

    // A written cursor reads back unchanged: the same page twice.
    const one = envelope(await call('core', { action: 'catalog', args: { kind: 'work', limit: 1 } }), CORE).result;
    const again = (c) => call('core', { action: 'catalog', args: { kind: 'work', limit: 1, cursor: c } });
    assert.deepEqual(envelope(await again(one.next_cursor), CORE).result,
                     envelope(await again(JSON.parse(JSON.stringify(one.next_cursor))), CORE).result);
    errorResult(await again({ ...one.next_cursor, note: 'x' }), ...MISMATCH);
    errorResult(await again({ ...one.next_cursor, cursor: { ...one.next_cursor.cursor, note: 'x' } }), ...MISMATCH);

    const events = envelope(await call('core', { action: 'events', args: { limit: 1 } }), CORE).result;
    assert.ok(events.next_cursor, JSON.stringify(events));
    const withNote = { ...events.next_cursor, cursor: { ...events.next_cursor.cursor, note: 'x' } };
    const next = envelope(await call('core', { action: 'events', args: { limit: 1, cursor: withNote } }), CORE).result;
    assert.notEqual(next.page.events[0].id, events.page.events[0].id);
    errorResult(await call('core', { action: 'events', args: { limit: 1, cursor: { ...events.next_cursor, note: 1 } } }),
                ...MISMATCH);

    // The fixture's items name no goal: the context is incomplete, returned whole as an error result.
    const context = await call('core', { action: 'context', work: 'C-0001' });
    assert.equal(context.isError, true, JSON.stringify(context.structuredContent));
    const value = context.structuredContent;
    assert.equal(value.ok, false);
    assert.equal(value.read_only, true);
    assert.equal(value.workstream.id, CORE);
    assert.equal(value.result.completeness.complete, false);
    assert.equal(typeof value.result.work_context.rendered_context, 'string');
  });
});

await runChecks(checks);
