// Every command of `kiv` and every tool of `kiv-mcp` that finds its project by
// the folder's root, once each, with arguments that pass the command's own
// checks so that it reaches that lookup; and the drive that runs them all in
// one folder and returns what each answered. The checks of a moved, copied,
// cloned or foreign folder judge the answers (road_checks.mjs,
// root_answers.mjs).
//
// Left out: what opens no project (capabilities, help, init's preview, source
// inventory, a file's content review, the workspace exchange), the doctor and
// its rebind (whose answers the checks read themselves), what reads a request
// or a marker back before any project and answers of that (organization,
// configuration and relocation receipts, a pending restore), and the checks
// and restores of a backup, which answer of the backup and the folder it was
// taken in.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

// Ids of nothing the project holds: a command reaches its project before it looks for them.
const ID = '01ARZ3NDEKTSV4RRFFQ69G5FAV';
const SHA = '0123456789abcdef0123456789abcdef01234567';
const FINGERPRINT = `sha256:${'0'.repeat(64)}`;
const HEX = 'a'.repeat(64);
const actor = { host: 'kiv-cli', subject: 'road', origin: 'human' };

// The input files the commands read, written once into `dir` (outside every
// project); the manifest a configuration is asked with is the project's own.
function writeInputs(dir, root) {
  const files = {
    'work-complete.json': { version: 1, source_sha: SHA, minimum_level: 'locally_verified',
                            acceptance: [{ criterion: 'Done', evidence: ['E-1'] }], required_evidence: [] },
    'work-manage.json': { work: 'W-1', session: ID, expected_revision: 1, request_key: 'observe-1',
                          contract_fingerprint: FINGERPRINT, observation: { observed_at: 1767225600000, note: 'n' } },
    'report.json': { version: 1, work_item: 'W-1', source_sha: SHA, command: 'make test', scope: ['src'],
                     verified_at: 1767225600000, checks: [{ name: 't', passed: true, details: 'ok', criteria: ['Done'] }] },
    'evidence.json': { external_key: 'E-1', work_item_key: 'W-1', evidence_type: 'test_report', level: 'implemented',
                       summary: 'Tests pass', locator: 'reports/r.json', scope: ['src'] },
    'document.json': { version: 1, request_key: 'draft-1',
                       change: { operation: 'create_draft', path: 'docs/adr/0009-a.md', title: 'A', body: 'Why.\n' } },
    'batch.json': { version: 1, request_key: 'batch-1', actor, reason: 'r',
                    change: { kind: 'ledger', source_id: ID, source_fingerprint: FINGERPRINT,
                              operations: [{ operation: 'fields', target: 'W-1', fields: { title: 'T' } }] } },
    'host.json': { version: 1, request_key: 'save-1', actor, reason: 'r',
                   change: { operation: 'fields', kind: 'work_item', target: 'W-1', source_fingerprint: FINGERPRINT,
                             fields: { summary: 'S' } } },
    'mapping.json': { next_action: '/meta/next_action' },
    'organization.json': { version: 1, request_key: 'org-1', actor, reason: 'r', source_id: ID,
                           source_fingerprint: FINGERPRINT, mapping: { next_action: '/meta/next_action' },
                           values: { next_action: 'N' } },
    'branch-close.json': { version: 1, outcome: 'abandoned', summary: 'Dropped', open_loops: [] },
    'execution-report.json': { version: 1, request_key: 'report-1', execution_id: ID, host_id: 'ci',
                               host_work_key: 'b-1', native_session: 'r-1', agent_id: 'ci', origin: 'host_observed',
                               phase: 'succeeded', observed_at: 1767225600000, summary: 'ok' },
    'compaction.json': { session: ID, expected_revision: 1,
                         observation: { compaction_id: 'c-1', sequence: 1, observed_at: 1767225600000,
                                        trigger: 'manual', model: 'm', source: 'host',
                                        measurement_scope: 'history_only', measurement_basis: 'estimated' } },
    'patch.json': { next_action: 'N' },
  };
  const at = {};
  for (const [name, value] of Object.entries(files)) {
    at[name] = path.join(dir, name);
    fs.writeFileSync(at[name], JSON.stringify(value));
  }
  at['manifest.toml'] = path.join(dir, 'manifest.toml');
  fs.copyFileSync(path.join(root, '.kiv', 'project.toml'), at['manifest.toml']);
  return at;
}

// The commands, each as { args, stdin, makesStore }; `root` is the folder they run in.
function kivCommands(input, root, backup) {
  const r = ['--expected-revision', '1'];
  const reason = ['--actor', 'a', '--reason', 'r'];
  const session = ['--session', ID];
  const hook = JSON.stringify({ session_id: 's-1', hook_event_name: 'SessionStart', cwd: root });
  return [
    ['status'], ['ready'], ['search', 'x'], ['intake', 'inspect'],
    ['runtime', 'binding'], ['runtime', 'backup', '--output', backup],
    ['organization', 'show', '--source', ID, '--mapping', input['mapping.json']],
    ['organization', 'preview', '--input', input['organization.json']],
    ['organization', 'change', '--input', input['organization.json'], '--expected-preview', FINGERPRINT, ...r],
    ['batch', 'change', '--input', input['batch.json']], ['batch', 'status', '--key', 'k'],
    ['batch', 'recover', '--key', 'k', ...r],
    ['host', 'preview', '--input', input['host.json']], ['host', 'save', '--input', input['host.json'], ...r],
    ['host', 'status', '--key', 'k'], ['host', 'recover', '--key', 'k', ...r],
    ['document', 'change', '--input', input['document.json']], ['document', 'status', '--key', 'k'],
    ['document', 'recover', '--key', 'k', ...r],
    ['client', 'bind', '--client', 'codex', '--external-session', 's-1', '--work', 'W-1'],
    ['client', 'progress', '--client', 'codex', '--external-session', 's-1', '--next-action', 'n'],
    ['client', 'show', '--client', 'codex', '--external-session', 's-1'],
    ['client', 'install', '--client', 'codex', '--work', 'W-1'],
    ['execution', 'run', ...session, '--key', 'k', '--purpose', 'p', '--', 'true'],
    ['execution', 'register', ...session, '--key', 'k', '--purpose', 'p', '--reference', 'ref'],
    ['execution', 'report', '--input', input['execution-report.json'], ...r],
    ['execution', 'report-status', '--key', 'k'], ['execution', 'list'], ['execution', 'show', ID],
    ['execution', 'inspect', ID], ['recovery', 'inspect', ...session],
    ['source', 'relocate', '--source', ID, '--to', 'README.md'], ['source', 'changes'],
    ['source', 'show', ID], ['source', 'history', ID], ['source', 'list'],
    ['work', 'edit', '--request-key', 'k', '--actor', 'a', '--reason', 'r', '--title', 'T', 'W-1'],
    ['work', 'graph'], ['work', 'assess', '--work', 'W-1'], ['work', 'manage', '--input', input['work-manage.json']],
    ['work', 'prepare', 'W-1'],
    ['work', 'prepare-completion', '--report', input['report.json'], '--evidence-key', 'E-1', '--source-sha', SHA, 'W-1'],
    ['work', 'create', '--title', 'T', '--request-key', 'k'], ['work', 'create-status', '--key', 'k'],
    ['work', 'create-recover', '--key', 'k', ...r],
    ['work', 'progress', ...session, '--reason', 'r', '--next-action', 'n', ...r, 'W-1'],
    ['work', 'block', ...session, '--reason', 'r', '--blocker', 'b', ...r, 'W-1'],
    ['work', 'unblock', ...session, '--reason', 'r', '--next-action', 'n', ...r, 'W-1'],
    ['work', 'cancel', ...session, '--reason', 'r', ...r, 'W-1'],
    ['work', 'reopen', ...session, '--reason', 'r', '--next-action', 'n', ...r, 'W-1'],
    ['work', 'complete', ...session, '--reason', 'r', '--input', input['work-complete.json'], ...r, 'W-1'],
    ['work', 'claim', ...r, 'W-1'], ['work', 'release', '--claim', ID, ...r, 'W-1'], ['work', 'history', 'W-1'],
    ['work', 'handoff', ...r, 'W-1'], ['work', 'show', 'W-1'],
    ['session', 'compaction', 'observe', '--input', input['compaction.json']],
    ['session', 'compaction', 'inspect', ...session],
    ['session', 'compaction', 'defer', ...session, '--observation-event-id', ID, ...r],
    ['session', 'resume', '--agent', 'a', '--provider', 'p', '--model', 'm', ...r],
    ['session', 'start', '--agent', 'a', '--provider', 'p', '--model', 'm', ...r], ['session', 'list'],
    ['session', 'show', ID],
    ['session', 'checkpoint', ...session, '--context-hash', HEX, '--digest', 'd', '--next-action', 'n',
     '--expected-project-revision', '1'],
    ['session', 'end', ...session, ...r],
    ['evidence', 'add', '--input', input['evidence.json'], ...r], ['evidence', 'show', ID], ['decision', 'show', ID],
    ['artifact', 'add', '--type', 't', '--mime', 'text/plain', '--source-event', ID, ...r, input['patch.json']],
    ['artifact', 'show', ID], ['artifact', 'cat', ID],
    ['context', 'delta'], ['context', 'compile'], ['context', 'bootstrap'],
    ['object', 'list', 'work'], ['object', 'show', 'work', 'W-1'],
    ['event', 'append', '--type', 'note.x', '--summary', 's', ...r], ['event', 'show', ID], ['event', 'history'],
    ['proposal', 'create', '--kind', 'work_item', '--target', 'W-1', '--intent', 'i', '--patch-file',
     input['patch.json'], ...r],
    ['proposal', 'list'], ['proposal', 'show', ID],
    ...['submit', 'approve', 'reject', 'apply', 'recover'].map((step) => ['proposal', step, ...reason, ...r, ID]),
    ['branch', 'create', ...reason, ...r, 'feature'], ['branch', 'list'], ['branch', 'show'],
    ['branch', 'close', '--input', input['branch-close.json'], ...reason, ...r, 'feature'],
    ['branch', 'context', 'main'], ['branch', 'delta', 'main'], ['branch', 'switch', ...reason, ...r, 'main'],
    ...['expire-claim', 'interrupt-session', 'abandon-checkpoint', 'clear-invalid-branch'].map(
      (repair) => ['doctor', 'repair', repair, '--id', ID, ...r, '--reason', 'r']),
    ['client', 'hook', '--client', 'codex', '--work', 'W-1'],
  ].map((args) => ({ args, stdin: args[1] === 'hook' ? hook : undefined })).concat(
    // Last: in a folder with a manifest and no store, these make the store from the manifest.
    [['source', 'configure', '--manifest', input['manifest.toml']], ['source', 'scan'], ['source', 'reindex'],
     ['init', '--accept']].map((args) => ({ args, makesStore: true })));
}

// The tools, each as [name, arguments].
function mcpCalls() {
  const r = { expected_revision: 1 };
  const session = { session: ID };
  const client = { conversation: 'c-1', agent: 'a', provider: 'p', model: 'm', ...r };
  const observation = { compaction_id: 'c-1', sequence: 1, observed_at: 1767225600000, trigger: 'manual',
                        model: 'm', source: 'host', measurement_scope: 'history_only', measurement_basis: 'estimated' };
  return [
    ['kiv_project_status', {}], ['kiv_work_ready', {}], ['kiv_work_get', { work: 'W-1' }],
    ['kiv_context_compile', {}],
    ['kiv_work_transition', { work: 'W-1', action: 'progress', next_action: 'n', reason: 'r', ...session, ...r }],
    ['kiv_event_append', { event_type: 'note.x', summary: 's', ...r }],
    ['kiv_evidence_record', { external_key: 'E-1', evidence_type: 'test_report', level: 'implemented', summary: 's',
                              locator: 'reports/r.json', scope: ['src'], ...r }],
    ['kiv_search', {}], ['kiv_session_start', { work: 'W-1', ...client }], ['kiv_session_get', session],
    ['kiv_session_list', {}],
    ['kiv_session_checkpoint', { context_hash: HEX, digest: 'd', next_action: 'n', ...session, ...r }],
    ['kiv_session_end', { outcome: 'ended', ...session, ...r }],
    ['kiv_session_resume', { ...session, ...client }],
    ['kiv_session_claim', { action: 'acquire', ...session, ...r }],
    ['kiv_session_wait', { question: 'q', context_hash: HEX, digest: 'd', next_action: 'n', ...session, ...r }],
    ['kiv_session_reply', { wait: ID, reply: 'r', ...r }],
    ['kiv_operation_get', { request_id: 'op-1' }], ['kiv_operation_recover', { request_id: 'op-1', ...r }],
    ['kiv_source_reindex', r], ['kiv_work_assess', { work: 'W-1' }],
    ['kiv_work_manage', { work: 'W-1', request_key: 'm-1', contract_fingerprint: FINGERPRINT,
                          observation: { observed_at: 1767225600000, note: 'n' }, ...session, ...r }],
    ['kiv_work_prepare', { work: 'W-1' }],
    ['kiv_completion_prepare', { work: 'W-1', report: 'r.json', evidence_key: 'E-1', source_sha: SHA,
                                 level: 'locally_verified' }],
    ['kiv_work_graph', {}],
    ['kiv_change_preview', { request_id: 'ch-1', reason: 'r', change: { kind: 'create', title: 'T' } }],
    ['kiv_change_apply', { request_id: 'ch-1', reason: 'r', change: { kind: 'create', title: 'T' },
                           expected_preview: FINGERPRINT, ...r }],
    ['kiv_change_status', { request_id: 'ch-1', kind: 'create' }],
    ['kiv_change_recover', { request_id: 'ch-1', kind: 'create', ...r }],
    ['kiv_compaction_observe', { observation, ...session, ...r }], ['kiv_compaction_get', session],
    ['kiv_compaction_defer', { observation_event_id: ID, ...session, ...r }],
  ];
}

// The answers of `calls` ([name, arguments] each) in `root`, from one
// `kiv-mcp` over stdio given them all at once: [{ what, text }] in their order,
// with the names the server lists.
export function callTools(kivMcp, root, calls) {
  const requests = [
    { id: 0, method: 'initialize',
      params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'kiv-root-roads', version: '1' } } },
    { method: 'notifications/initialized' },
    { id: 1, method: 'tools/list', params: {} },
    ...calls.map(([name, args], i) => ({ id: i + 2, method: 'tools/call', params: { name, arguments: args } })),
  ];
  const r = spawnSync(kivMcp, ['--project', root], {
    encoding: 'utf8', env: { ...process.env, KIV_MCP_TOOL_EXPOSURE_MODE: 'flat' },
    input: requests.map((m) => JSON.stringify({ jsonrpc: '2.0', ...m })).join('\n') + '\n',
  });
  const replies = new Map(r.stdout.split('\n').filter(Boolean).map((l) => JSON.parse(l)).map((m) => [m.id, m]));
  const listed = replies.get(1)?.result?.tools?.map((t) => t.name) ?? [];
  const answers = calls.map(([name], i) => {
    const reply = replies.get(i + 2);
    return { what: name, text: JSON.stringify(reply?.result?.structuredContent ?? reply?.result ?? reply?.error ?? null) };
  });
  return { listed, answers };
}

// What every tool, then every command, answered in `root`: [{ what, text,
// makesStore, crashed }], the text of a command its output and error together,
// makesStore true of the commands that make a missing store (they come last),
// and crashed true of a command a signal or a sanitizer report ended. With
// `tools` false, the commands alone. `scratch` takes the input files and the
// backup, outside every project, for as long as the drive lasts; a command's
// `what` and `text` name that folder "<inputs>".
export function driveRoots(kiv, kivMcp, root, scratch, { tools = true } = {}) {
  const dir = fs.mkdtempSync(path.join(scratch, 'inputs-'));
  try {
    const input = writeInputs(dir, root);
    let answers = [];
    if (tools) {
      const calls = mcpCalls();
      const called = callTools(kivMcp, root, calls);
      if (JSON.stringify(called.listed.sort()) !== JSON.stringify(calls.map(([name]) => name).sort()))
        throw new Error(`every tool is driven once: kiv-mcp lists ${called.listed}`);
      answers = called.answers;
    }
    return answers.concat(kivCommands(input, root, path.join(dir, 'backup')).map(({ args, stdin, makesStore }) => {
      const r = spawnSync(kiv, args, { cwd: root, encoding: 'utf8', input: stdin ?? '' });
      return { what: `kiv ${args.join(' ')}`.split(dir).join('<inputs>'),
               text: `${r.stdout}\n${r.stderr}`.split(dir).join('<inputs>'),
               makesStore: makesStore === true,
               crashed: r.signal !== null || /Sanitizer|runtime error: /.test(r.stderr) };
    }));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// The answers that `judge` (of an answer's text and the answer) does not pass, one line each.
export function failing(answers, judge) {
  return answers.filter((a) => !judge(a.text, a)).map((a) => `${a.what}: ${a.text.slice(0, 400)}`);
}
