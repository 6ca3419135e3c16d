// End-to-end checks that a bound a tool publishes is refused in its rule's own words: one table of rules,
// each broken by a tool call and, where the command line takes the same input, by a command. The tool
// refuses the call when it is admitted, before anything is written, with the rule's sentence as its message
// and the member and what the schema takes there in its details; the command refuses the same input with
// the same sentence (or, where the command line names its own option, with the sentence it gives that
// option).
// Usage: node rule_words_checks.mjs KIV_MCP STORE_FIXTURE KIV
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { runChecks, writeFile } from './server_support.mjs';
import { ledgerProject, ok, withStdio } from './tool_support.mjs';

const [binary, fixture, kiv] = process.argv.slice(2);
if (!binary || !fixture || !kiv) {
  console.error('usage: node rule_words_checks.mjs KIV_MCP STORE_FIXTURE KIV');
  process.exit(2);
}

const checks = [];
const check = (name, fn) => checks.push({ name, fn });

const PROJECT_ID = '01J0000000000000000000RWD1';
const HASH = 'c'.repeat(64);
const DRAFT = 'checkpoint requires a SHA256 context hash, digest, next action and nonblank list entries; ';
const EVENT_SHAPE = 'event requires a valid type of 1..128 bytes, importance and summary of 1..8192 bytes';
const EVENT_FORM = 'event requires a type, object payload and valid importance';
const GRAPH = 'graph limit must be 1..1000 and roots at most 100';
// A claim lifetime just past the published maximum (9223362813482738953), as a JSON number keeps it: taken
// today, its expiry would still fit the signed 64-bit time.
const TTL_PAST = 9223362813482740000;

// The observation a host reports of a compaction, and of its work.
const compaction = (policy) => ({
  compaction_id: 'c-1', sequence: 1, observed_at: Date.now() - 1000, trigger: 'automatic', model: 'm',
  source: 'host', measurement_scope: 'full_request', measurement_basis: 'host_reported', ...policy });

// One row per rule: the tool call that breaks it (`r` is the project's revision, `s` a session of W-01), the
// member the refusal names, the rule's sentence, and the command line that breaks it with what it answers.
const rules = ({ r, s, dir }) => [
  { tool: 'kiv_event_append', args: { expected_revision: r, event_type: 'session.started', summary: 's' },
    member: '/event_type', sentence: 'runtime event type is reserved; use the corresponding domain operation',
    cli: ['event', 'append', '--type', 'session.started', '--summary', 's', '--expected-revision', `${r}`] },
  { tool: 'kiv_event_append', args: { expected_revision: r, event_type: 'bad type!', summary: 's' },
    member: '/event_type', sentence: EVENT_SHAPE,
    cli: ['event', 'append', '--type', 'bad type!', '--summary', 's', '--expected-revision', `${r}`] },
  { tool: 'kiv_event_append', args: { expected_revision: r, event_type: ' ', summary: 's' },
    member: '/event_type', sentence: EVENT_FORM,
    cli: ['event', 'append', '--type', ' ', '--summary', 's', '--expected-revision', `${r}`] },
  { tool: 'kiv_event_append', args: { expected_revision: r, event_type: 'note.x', summary: 'x'.repeat(8193) },
    member: '/summary', sentence: EVENT_SHAPE,
    cli: ['event', 'append', '--type', 'note.x', '--summary', 'x'.repeat(8193), '--expected-revision', `${r}`] },
  { tool: 'kiv_event_append', args: { expected_revision: r, event_type: 'note.x', summary: 's', importance: 'urgent' },
    member: '/importance', sentence: EVENT_FORM },
  { tool: 'kiv_event_append',
    args: { expected_revision: r, event_type: 'note.x', summary: 's', payload: { mcp_operation_id: 'x' } },
    member: '/payload/mcp_operation_id', sentence: 'MCP operation correlation is reserved for the runtime',
    cli: ['event', 'append', '--type', 'note.x', '--summary', 's', '--expected-revision', `${r}`, '--payload',
          writeFile(dir, 'correlated.json', JSON.stringify({ mcp_operation_id: 'x' }))] },
  { tool: 'kiv_event_append', args: { expected_revision: r, event_type: 'note.x', summary: 's', payload: { zz: 1 } },
    member: '/payload/zz', sentence: 'event payload contains an unknown field or invalid field type/value',
    cli: ['event', 'append', '--type', 'note.x', '--summary', 's', '--expected-revision', `${r}`, '--payload',
          writeFile(dir, 'unknown.json', JSON.stringify({ zz: 1 }))] },
  { tool: 'kiv_work_transition',
    args: { expected_revision: r, work: 'W-01', session: s, action: 'progress', reason: 'r', next_action: 'x'.repeat(6000) },
    member: '/next_action', sentence: 'next_action must contain 1..4096 bytes',
    cli: ['work', 'progress', 'W-01', '--session', s, '--reason', 'r', '--next-action', 'x'.repeat(6000),
          '--expected-revision', `${r}`],
    cliSentence: 'kiv work progress needs --next-action NEXT_ACTION of 1..4096 bytes: the next step the work ' +
      "item's source records" },
  { tool: 'kiv_work_transition',
    args: { expected_revision: r, work: 'W-01', session: s, action: 'progress', reason: 'x'.repeat(5000), next_action: 'n' },
    member: '/reason', sentence: 'reason must contain 1..4096 bytes',
    cli: ['work', 'progress', 'W-01', '--session', s, '--reason', 'x'.repeat(5000), '--next-action', 'n',
          '--expected-revision', `${r}`] },
  { tool: 'kiv_session_checkpoint',
    args: { expected_revision: r, session: s, context_hash: 'zz', digest: 'd', next_action: 'n' },
    member: '/context_hash',
    sentence: `${DRAFT}context_hash is not the 64 hex digits of a context hash: pass the work_context.context_hash ` +
      'of the context you last used (kiv --json context compile prints it); never invent one',
    cli: ['session', 'checkpoint', '--session', s, '--context-hash', 'zz', '--digest', 'd', '--next-action', 'n',
          '--expected-project-revision', `${r}`] },
  { tool: 'kiv_session_checkpoint',
    args: { expected_revision: r, session: s, context_hash: HASH, digest: '', next_action: 'n' },
    member: '/digest', sentence: `${DRAFT}digest is blank`,
    cli: ['session', 'checkpoint', '--session', s, '--context-hash', HASH, '--digest', '', '--next-action', 'n',
          '--expected-project-revision', `${r}`] },
  { tool: 'kiv_session_checkpoint',
    args: { expected_revision: r, session: s, context_hash: HASH, digest: 'd', next_action: 'n', open_loops: ['a', ' '] },
    member: '/open_loops/1', sentence: `${DRAFT}open_loops entry 2 is blank`,
    cli: ['session', 'checkpoint', '--session', s, '--context-hash', HASH, '--digest', 'd', '--next-action', 'n',
          '--open-loop', 'a', '--open-loop', ' ', '--expected-project-revision', `${r}`] },
  { tool: 'kiv_work_get', args: { work: 'W-01', source_sha: 'a'.repeat(39) }, member: '/source_sha',
    sentence: 'source_sha must be a full source hash',
    cli: ['work', 'show', 'W-01', '--source-sha', 'a'.repeat(39)], cliSentence: '--source-sha requires a full source SHA' },
  { tool: 'kiv_work_graph', args: { roots: Array.from({ length: 101 }, (_, i) => `R-${i}`) }, member: '/roots',
    sentence: GRAPH, cli: ['work', 'graph', ...Array.from({ length: 101 }, (_, i) => ['--root', `R-${i}`]).flat()] },
  { tool: 'kiv_work_graph', args: { limit: 1001 }, member: '/limit', sentence: GRAPH,
    cli: ['work', 'graph', '--limit', '1001'] },
  { tool: 'kiv_work_ready', args: { limit: 101 }, member: '/limit', sentence: 'ready limit must be 1..100',
    cli: ['ready', '--limit', '101'] },
  { tool: 'kiv_search', args: { text: 'x'.repeat(501) }, member: '/text',
    sentence: 'search text must contain 1..500 characters', cli: ['search', 'x'.repeat(501)] },
  { tool: 'kiv_search', args: { text: 'x', limit: 101 }, member: '/limit', sentence: 'search limit must be 1..100',
    cli: ['search', 'x', '--limit', '101'] },
  { tool: 'kiv_compaction_observe',
    args: { expected_revision: r, session: s,
            observation: compaction(), policy: { post_compaction_threshold_percent: 101 } },
    member: '/policy/post_compaction_threshold_percent', sentence: 'compaction threshold must be 1..100 percent',
    cli: ['session', 'compaction', 'observe', '--input', writeFile(dir, 'observe.json', JSON.stringify({
      session: s, expected_revision: r, observation: compaction(), policy: { post_compaction_threshold_percent: 101 } }))] },
  { tool: 'kiv_work_manage',
    args: { expected_revision: r, work: 'W-01', session: s, request_key: 'k', contract_fingerprint: `sha256:${'0'.repeat(64)}`,
            observation: { observed_at: Date.now() - 1000, note: ' ' } },
    member: '/observation/note',
    sentence: 'observations require a past/current observed_at, bounded explanatory note and positive unit count ' +
      'when known',
    cli: ['work', 'manage', '--input', writeFile(dir, 'manage.json', JSON.stringify({
      work: 'W-01', session: s, expected_revision: r, request_key: 'k', contract_fingerprint: `sha256:${'0'.repeat(64)}`,
      observation: { observed_at: Date.now() - 1000, note: ' ' } }))] },
  // A claim's lifetime has one limit in both programs, past which its expiry could leave the signed 64-bit time.
  { tool: 'kiv_session_claim', args: { expected_revision: r, session: s, action: 'acquire', ttl_ms: TTL_PAST },
    member: '/ttl_ms', sentence: 'claim expiration overflow',
    cli: ['work', 'claim', 'W-01', '--session', s, '--ttl-ms', `${TTL_PAST}`, '--expected-revision', `${r}`] },
  { tool: 'kiv_session_start',
    args: { expected_revision: r, work: 'W-02', conversation: 'c-ttl', agent: 'a', provider: 'p', model: 'm',
            claim: true, ttl_ms: TTL_PAST },
    member: '/ttl_ms', sentence: 'claim expiration overflow',
    cli: ['session', 'start', '--work', 'W-02', '--agent', 'a', '--provider', 'p', '--model', 'm', '--claim',
          '--ttl-ms', `${TTL_PAST}`, '--expected-revision', `${r}`] },
  { tool: 'kiv_session_start',
    args: { expected_revision: r, work: 'W-02', conversation: 'c-ttl', agent: 'a', provider: 'p', model: 'm',
            claim: true, ttl_ms: 2 ** 63 },
    member: '/ttl_ms', sentence: 'claim TTL overflow',
    cli: ['session', 'start', '--work', 'W-02', '--agent', 'a', '--provider', 'p', '--model', 'm', '--claim',
          '--ttl-ms', '9223372036854775808', '--expected-revision', `${r}`] },
  // The tools' own rules, which no command shares.
  { tool: 'kiv_session_claim', args: { expected_revision: r, session: s, action: 'Acquire' }, member: '/action',
    sentence: 'claim action requires acquire with optional ttl_ms, or release with claim' },
  { tool: 'kiv_session_wait',
    args: { expected_revision: r, session: s, question: 'q'.repeat(8193), context_hash: HASH, digest: 'd', next_action: 'n' },
    member: '/question', sentence: 'wait question must contain 1..8192 bytes' },
  { tool: 'kiv_event_append', args: { expected_revision: r, event_type: 'note.x', summary: 's', request_id: '' },
    member: '/request_id', sentence: 'invalid MCP request identity' },
  { tool: 'kiv_event_append', args: { expected_revision: r, event_type: 'note.x', summary: 's', request_id: 7 },
    member: '/request_id', sentence: 'request_id must be a string' },
  { tool: 'kiv_event_append', args: { expected_revision: r, event_type: 'note.x', summary: 's', conversation: 'c'.repeat(513) },
    member: '/conversation', sentence: 'invalid MCP client/conversation identity' },
];

check('each bound the tools publish is refused in its rule\'s words, as the command line refuses the same rule', async () => {
  const project = ledgerProject(fixture, PROJECT_ID, 'rule-words');
  const dir = project;
  const s = execFileSync(fixture, [project, 'session', 'W-01']).toString().trim();
  await withStdio(binary, project, async (client) => {
    const r = ok(await client.callTool({ name: 'kiv_session_list', arguments: { limit: 1 } })).project_revision;
    for (const row of rules({ r, s, dir })) {
      const label = `${row.tool} ${row.member}`;
      const answer = await client.callTool({ name: row.tool, arguments: row.args });
      const { code, message, details } = answer.structuredContent;
      assert.equal(answer.isError, true, label);
      assert.deepEqual({ code, message, member: details?.member },
                       { code: 'InvalidInput', message: `invalid input: ${row.sentence}`, member: row.member }, label);
      assert.equal(typeof details.expected, 'string', label);
      if (!row.cli) continue;
      const line = spawnSync(kiv, ['--project', project, '--json', ...row.cli]);
      assert.notEqual(line.status, 0, `${label}: ${line.stdout}`);
      assert.equal(JSON.parse(line.stderr.toString()).message, `invalid input: ${row.cliSentence ?? row.sentence}`,
                   `${label} on the command line`);
    }
    // Nothing any refusal met was written.
    assert.equal(ok(await client.callTool({ name: 'kiv_session_list', arguments: { limit: 1 } })).project_revision, r);
  });
});

await runChecks(checks);
