// End-to-end checks that every identified write replays: each write tool that takes a request_id is called
// once to succeed and once to be refused by the store after its receipt, naming its session by id and, where
// the tool takes one, by its bound conversation (over stdio, and by the conversation over HTTP, where it is
// the client's own); each call made again with the same request_id and arguments answers the recorded
// result, replayed, and writes nothing.
// Usage: node replay_checks.mjs KIV_MCP STORE_FIXTURE
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { registryText, runChecks, tempDir, writeFile } from './server_support.mjs';
import { httpClient, ledgerProject, ok, withHttpServer, withStdio } from './tool_support.mjs';

const [binary, fixture] = process.argv.slice(2);
if (!binary || !fixture) {
  console.error('usage: node replay_checks.mjs KIV_MCP STORE_FIXTURE');
  process.exit(2);
}

const checks = [];
const check = (name, fn) => checks.push({ name, fn });

const PROJECT_ID = '01J0000000000000000000RPY1';
const TOKEN = 'r'.repeat(24) + 'kiv-mcp-replay-token';
const HASH = 'c'.repeat(64);
const UNKNOWN = '01J0000000000000000000GXNE';
const identity = { agent: 'agent', provider: 'prov', model: 'model' };


const observation = (compaction_id, sequence) => ({
  compaction_id, sequence, observed_at: Date.now() - 1000, trigger: 'automatic', model: 'm', source: 'host',
  measurement_scope: 'full_request', measurement_basis: 'host_reported', before_tokens: 180000,
  after_tokens: 40000, context_window_tokens: 200000 });

// The recorded answer of a call, as its replay must give it back.
const recorded = (result) => {
  const value = structuredClone(result.structuredContent);
  assert.equal(typeof value.operation, 'object', JSON.stringify(value));
  delete value.operation.replayed;
  return { isError: result.isError, value };
};

// The calls of one transport on the project: `extra` goes into every call. The revision is read where a
// source the projection cannot take does not stop the read.
function caller(client, extra) {
  let n = 0;
  const call = (name, args) => client.callTool({ name, arguments: { ...extra, ...args } });
  const revision = async () => ok(await call('kiv_session_list', { limit: 1 })).project_revision;
  const write = async (name, args) => ok(await call(name, { request_id: `setup-${++n}`, ...args,
                                                            expected_revision: await revision() }));
  return { call, write, revision };
}

// A session of its own for a row that changes what its session holds, bound to `conversation`.
async function sessionOf(t, project, work, conversation, more = {}) {
  return (await t.write('kiv_session_start', { work, conversation, ...identity, ...more })).session.id;
}

// Each identified tool's rows: the arguments of a call that succeeds and of one the store refuses after the
// call's receipt, given the selector of the row's session (`{session}` or `{conversation}`) and the current
// revision. A row whose tool names no session selector runs once.
function rows(t, project) {
  return [
    {
      tool: 'kiv_event_append', selects: true,
      setup: async (c) => ({ sel: { ...(c ? { conversation: 'c-main' } : { session: t.main }) } }),
      success: ({ sel }) => ({ ...sel, event_type: 'note.added', summary: 'noted' }),
      refusal: ({ sel }) => ({ ...sel, event_type: 'note.added', summary: 'noted', work: 'NOPE-9' }),
    },
    {
      tool: 'kiv_session_checkpoint', selects: true,
      setup: async (c) => {
        const conversation = c ? 'c-ended-cp' : 'c-ended-cp-id';
        const ended = await sessionOf(t, project, 'W-05', conversation);
        await t.write('kiv_session_end', { session: ended, outcome: 'ended' });
        return { sel: c ? { conversation: 'c-main' } : { session: t.main },
                 ended: c ? { conversation } : { session: ended } };
      },
      success: ({ sel }) => ({ ...sel, context_hash: HASH, digest: 'wrote it', next_action: 'test it' }),
      refusal: ({ ended }) => ({ ...ended, context_hash: HASH, digest: 'wrote it', next_action: 'test it' }),
    },
    {
      tool: 'kiv_session_claim', selects: true,
      setup: async (c) => {
        const conversation = c ? 'c-claim' : 'c-claim-id';
        const session = await sessionOf(t, project, c ? 'W-03' : 'W-04', conversation);
        return { sel: c ? { conversation } : { session } };
      },
      success: ({ sel }) => ({ ...sel, action: 'acquire' }),
      refusal: ({ sel }) => ({ ...sel, action: 'release', claim: UNKNOWN }),
    },
    {
      tool: 'kiv_compaction_observe', selects: true,
      setup: async (c) => ({ sel: c ? { conversation: 'c-main' } : { session: t.main }, sequence: c ? 2 : 1 }),
      success: ({ sel, sequence }) => ({ ...sel, observation: observation(`cmp-${sequence}`, sequence) }),
      // A sequence no later than the one recorded is out of order.
      refusal: ({ sel, sequence }) => ({ ...sel, observation: observation(`cmp-late-${sequence}`, sequence) }),
    },
    {
      tool: 'kiv_compaction_defer', selects: true,
      setup: async (c) => {
        // Each deferral defers an observation of its own.
        const observed = await t.write('kiv_compaction_observe', { session: t.main,
                                                                   observation: observation(`cmp-d${c}`, c ? 4 : 3) });
        return { sel: c ? { conversation: 'c-main' } : { session: t.main }, latest: observed.recorded_event_id };
      },
      success: ({ sel, latest }) => ({ ...sel, observation_event_id: latest }),
      refusal: ({ sel }) => ({ ...sel, observation_event_id: UNKNOWN }),
    },
    {
      tool: 'kiv_work_transition', selects: true,
      setup: async (c) => ({ sel: c ? { conversation: 'c-main' } : { session: t.main }, next: c ? 'review' : 'test' }),
      success: ({ sel, next }) => ({ ...sel, work: 'W-01', action: 'progress', reason: 'started', next_action: next }),
      // The item is in progress, not blocked: its state refuses the action.
      refusal: ({ sel }) => ({ ...sel, work: 'W-01', action: 'unblock', reason: 'go on', next_action: 'test' }),
    },
    {
      tool: 'kiv_session_wait', selects: true,
      setup: async (c) => {
        const conversation = c ? 'c-wait' : 'c-wait-id';
        const session = await sessionOf(t, project, c ? 'W-06' : 'W-07', conversation);
        const ended = await sessionOf(t, project, c ? 'W-08' : 'W-09', `${conversation}-ended`);
        await t.write('kiv_session_end', { session: ended, outcome: 'ended' });
        return { sel: c ? { conversation } : { session },
                 ended: c ? { conversation: `${conversation}-ended` } : { session: ended } };
      },
      success: ({ sel }) => ({ ...sel, question: 'which one?', context_hash: HASH, digest: 'd', next_action: 'n' }),
      refusal: ({ ended }) => ({ ...ended, question: 'which one?', context_hash: HASH, digest: 'd', next_action: 'n' }),
    },
    {
      tool: 'kiv_session_end', selects: true,
      setup: async (c) => {
        const conversation = c ? 'c-end' : 'c-end-id';
        const session = await sessionOf(t, project, c ? 'W-10' : 'W-11', conversation);
        const ended = await sessionOf(t, project, c ? 'W-12' : 'W-02', `${conversation}-ended`);
        await t.write('kiv_session_end', { session: ended, outcome: 'ended' });
        t.ended = ended;
        return { sel: c ? { conversation } : { session },
                 ended: c ? { conversation: `${conversation}-ended` } : { session: ended } };
      },
      success: ({ sel }) => ({ ...sel, outcome: 'ended' }),
      refusal: ({ ended }) => ({ ...ended, outcome: 'ended' }),
    },
    {
      tool: 'kiv_session_start', selects: false,
      success: () => ({ work: 'W-02', conversation: 'c-started', ...identity }),
      refusal: () => ({ work: 'NOPE-9', conversation: 'c-nowhere', ...identity }),
    },
    {
      // A resume whose context is not ready answers as an error, recorded all the same.
      tool: 'kiv_session_resume', selects: false, succeeds: null,
      success: () => ({ session: t.ended, conversation: 'c-resumed', ...identity }),
      // The ended session already has its successor.
      refusal: () => ({ session: t.ended, conversation: 'c-resumed-again', ...identity }),
    },
    {
      tool: 'kiv_session_reply', selects: false,
      setup: async () => {
        const session = await sessionOf(t, project, 'W-04', 'c-asked');
        return { wait: (await t.write('kiv_session_wait', { session, question: 'now?', context_hash: HASH,
                                                            digest: 'd', next_action: 'n' })).wait.id };
      },
      success: ({ wait }) => ({ wait, reply: 'yes' }),
      refusal: () => ({ wait: UNKNOWN, reply: 'yes' }),
    },
    {
      tool: 'kiv_evidence_record', selects: false,
      success: () => ({ external_key: 'E-1', work: 'W-01', evidence_type: 'test_run', level: 'implemented',
                        summary: 'tests written', locator: 'reports/r.json', scope: ['src'] }),
      refusal: () => ({ external_key: 'E-2', work: 'NOPE-9', evidence_type: 'test_run', level: 'implemented',
                        summary: 'tests written', locator: 'reports/r.json', scope: ['src'] }),
    },
    {
      tool: 'kiv_work_manage', selects: false,
      setup: async () => ({ contract: ok(await t.call('kiv_work_assess', { work: 'W-01' })).contract_fingerprint }),
      success: ({ contract }) => ({ work: 'W-01', session: t.main, request_key: 'k1', contract_fingerprint: contract,
                                    observation: { observed_at: Date.now() - 1000, note: 'one outcome' } }),
      refusal: () => ({ work: 'W-01', session: t.main, request_key: 'k2', contract_fingerprint: `sha256:${'0'.repeat(64)}`,
                        observation: { observed_at: Date.now() - 1000, note: 'one outcome' } }),
    },
    {
      // Last: its refusal leaves a source the projection cannot take.
      tool: 'kiv_source_reindex', selects: false,
      success: () => ({}),
      refusal: () => {
        writeFileSync(join(project, 'work.yaml'), 'work_items: [unclosed\n');
        return {};
      },
    },
  ];
}

// Each row's calls, each made twice with one request_id: the second answers the first's recorded result,
// replayed, and the revision stays where the first left it. `byConversation` alone: only the rows of the
// tools that name their session by a conversation, and only so.
async function everyWriteReplays(t, project, { byConversation = false } = {}) {
  t.main = await sessionOf(t, project, 'W-01', 'c-main', { claim: true });
  let n = 0;
  for (const row of rows(t, project)) {
    if (byConversation && !row.selects) continue;
    for (const conversation of row.selects ? (byConversation ? [true] : [false, true]) : [false]) {
      const given = row.setup ? await row.setup(conversation) : {};
      for (const outcome of ['success', 'refusal']) {
        const label = `${row.tool} ${outcome}${conversation ? ' by conversation' : ''}`;
        const args = { ...row[outcome](given), expected_revision: await t.revision(), request_id: `r-${++n}` };
        const first = await t.call(row.tool, args);
        if (outcome === 'refusal' || row.succeeds !== null)
          assert.equal(first.isError, outcome === 'refusal', `${label}: ${JSON.stringify(first.structuredContent)}`);
        assert.equal(first.structuredContent.operation?.replayed, false, `${label}: ${JSON.stringify(first.structuredContent)}`);
        assert.equal(first.structuredContent.operation.status, 'finished', label);
        const written = await t.revision();
        const again = await t.call(row.tool, args);
        assert.equal(again.structuredContent.operation?.replayed, true, `${label}: ${JSON.stringify(again.structuredContent)}`);
        assert.deepEqual(recorded(again), recorded(first), label);
        assert.equal(await t.revision(), written, `${label}: the replay wrote`);
      }
    }
  }
}

check('every identified write replays its recorded success and refusal over stdio, by session and by conversation', async () => {
  const project = ledgerProject(fixture, PROJECT_ID, 'replays');
  await withStdio(binary, project, (client) => everyWriteReplays(caller(client, {}), project));
});

check('every identified write that names its session by the client\'s conversation replays over HTTP', async () => {
  const project = ledgerProject(fixture, PROJECT_ID, 'replays-http');
  const registry = writeFile(tempDir('replays-http'), 'registry.toml', registryText({
    projects: [{ key: 'p', root: project, id: PROJECT_ID }],
    clients: [{ id: 'alice', tokenEnv: 'KIV_ALICE_TOKEN', read: ['p'], more: 'write = ["p"]\n' }] }));
  await withHttpServer(binary, registry, { KIV_ALICE_TOKEN: TOKEN }, async (port) => {
    const client = await httpClient(port, TOKEN);
    try {
      await everyWriteReplays(caller(client, { project: 'p' }), project, { byConversation: true });
    } finally {
      await client.close();
    }
  });
});

await runChecks(checks);
