// The main road of a newcomer, end to end, reading only what kiv prints (its
// JSON answers: the queue, the revisions, the hashes, the prepared evidence and
// the next actions; and its text where a reader follows the printed lines: the
// creation preview, a draft's next step, the rebind and the doctor after it). Two projects: the sample project of scripts/sample-project.sh
// and a small service-shaped repository with a decision folder. On each the
// intake task and a newly created item are claimed and completed; then the
// folder is moved, and after the repair the refusal names, work goes on there.
// In the service's moved folder every command and tool of both programs is
// driven before the repair and after it, and again in a git clone of it
// (taken up by init --accept, or first by a source scan or reindex).
//
// Usage: node road_checks.mjs KIV_BINARY SAMPLE_PROJECT_SCRIPT KIV_MCP_BINARY
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { callTools, driveRoots, failing } from './root_roads.mjs';

const [kiv, sampleScript, kivMcp] = process.argv.slice(2);
if (!kiv || !sampleScript || !kivMcp) {
  console.error('usage: road_checks.mjs KIV_BINARY SAMPLE_PROJECT_SCRIPT KIV_MCP_BINARY');
  process.exit(2);
}

const gitEnv = {
  ...process.env,
  GIT_AUTHOR_NAME: 'Road',
  GIT_AUTHOR_EMAIL: 'road@example.invalid',
  GIT_COMMITTER_NAME: 'Road',
  GIT_COMMITTER_EMAIL: 'road@example.invalid',
};
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kiv-road-'));
let inputs = 0;

function run(cwd, args, { expectFailure = false } = {}) {
  const r = spawnSync(kiv, args, { cwd, encoding: 'utf8', env: gitEnv });
  const failed = r.status !== 0;
  if (failed !== expectFailure)
    throw new Error(`kiv ${args.join(' ')} in ${cwd} exited ${r.status}\n${r.stdout}\n${r.stderr}`);
  return r;
}
function json(cwd, args) {
  return JSON.parse(run(cwd, ['--json', ...args]).stdout);
}
function revision(cwd) {
  return String(json(cwd, ['status']).project_revision);
}
// An input file outside the project, so that it is no file of the project.
function input(value) {
  const file = path.join(scratch, `input-${++inputs}.json`);
  fs.writeFileSync(file, typeof value === 'string' ? value : JSON.stringify(value));
  return file;
}
function git(cwd, ...args) {
  return execFileSync('git', args, { cwd, encoding: 'utf8', env: gitEnv }).trim();
}
// The line of `text` that starts with `label`, without the label.
function line(text, label) {
  const found = text.split('\n').find((l) => l.startsWith(label));
  assert.ok(found !== undefined, `the output has a "${label}" line:\n${text}`);
  return found.slice(label.length);
}
// The words of a printed shell command line (bare words and single-quoted ones).
function shellWords(command) {
  const words = [];
  for (const match of command.matchAll(/(?:[^\s']+|'[^']*')+/g))
    words.push(match[0].replace(/'([^']*)'/g, '$1'));
  return words;
}
function status(cwd, key) {
  return json(cwd, ['work', 'show', key]).work.status;
}

// Claims `key` in a new session and records progress; the session's id.
function claim(root, key) {
  const started = json(root, ['session', 'start', '--work', key, '--agent', 'road', '--provider', 'p', '--model', 'm',
    '--claim', '--expected-revision', revision(root)]);
  const session = started.session.id;
  assert.ok(started.claim, `session start --claim names its claim of ${key}`);
  json(root, ['work', 'progress', key, '--session', session, '--reason', 'started', '--next-action', 'verify it',
    '--expected-revision', revision(root)]);
  assert.equal(status(root, key), 'in_progress');
  return session;
}

// Writes a passing report over the item's acceptance, lets prepare-completion
// derive the evidence and the completion claim, records the one and completes
// with the other, then ends the session.
function complete(root, key, session) {
  const acceptance = json(root, ['work', 'show', key]).acceptance;
  assert.ok(acceptance.length > 0, `${key} has acceptance criteria`);
  const sha = git(root, 'rev-parse', 'HEAD');
  const report = path.join('reports', `${key}.json`);
  fs.mkdirSync(path.join(root, 'reports'), { recursive: true });
  fs.writeFileSync(path.join(root, report), JSON.stringify({
    version: 1, work_item: key, source_sha: sha, command: 'review', scope: ['.'], verified_at: Date.now(),
    checks: [{ name: 'review', passed: true, details: 'reviewed against the sources', criteria: acceptance }],
  }));
  const prepared = json(root, ['work', 'prepare-completion', key, '--report', report, '--evidence-key', `E-${key}`,
    '--source-sha', sha]);
  assert.match(prepared.next_action, /record_evidence_then_complete/);
  json(root, ['evidence', 'add', '--input', input(prepared.evidence), '--expected-revision', revision(root)]);
  const done = json(root, ['work', 'complete', key, '--session', session, '--reason', 'verified', '--input',
    input(prepared.completion), '--expected-revision', revision(root)]);
  assert.equal(done.ok, true);
  assert.equal(status(root, key), 'completed');
  json(root, ['session', 'end', '--session', session, '--expected-revision', revision(root)]);
}

// The intake task the claim queue offers first.
function completeIntake(root) {
  const ready = json(root, ['ready']);
  const key = ready.ready[0]?.external_key;
  assert.match(key ?? '', /^INTAKE-/, `the queue offers the intake task first: ${JSON.stringify(ready.ready)}`);
  complete(root, key, claim(root, key));
}

// A new item through `work create`, read as text: the preview prints its
// fingerprint and the accept command, which is run as printed. The draft's
// `work show` names every piece its activation lacks; an early activation is
// refused with all of them; once given, the printed next step is the
// activation, and the item is claimed.
function createAndClaim(root, goalKey, requestKey) {
  const request = input({ version: 1, request_key: requestKey, title: 'Count blank lines' });
  const preview = run(root, ['work', 'create', '--input', request]).stdout;
  assert.equal(line(preview, 'Work creation: '), '"preview"');
  const key = JSON.parse(line(preview, 'New work key: '));
  const accept = shellWords(line(preview, 'Accept: '));
  assert.deepEqual(accept.slice(0, 3), ['kiv', 'work', 'create'], preview);
  assert.ok(accept.includes(JSON.parse(line(preview, 'Preview fingerprint: '))), preview);
  const created = run(root, accept.slice(1)).stdout;
  assert.equal(line(created, 'Work creation: '), '"completed"');
  assert.equal(JSON.parse(line(created, 'Work key: ')), key);
  assert.equal(status(root, key), 'draft');

  const fingerprint = () => json(root, ['work', 'show', key]).work.source_ref.source_fingerprint;
  const save = (requestKey, change, options) => run(root, ['--json', 'host', 'save', '--input', input({
    version: 1, request_key: requestKey, actor: { host: 'road', subject: 'agent', origin: 'human' },
    reason: 'organize the new item', change: { ...change, source_fingerprint: fingerprint() },
  }), '--expected-revision', revision(root)], options);
  const activate = { operation: 'activate_draft', work: key };

  // The draft lacks acceptance, a next action and a goal: the next step names them all at once.
  const draftNext = line(run(root, ['work', 'show', key]).stdout, 'Next: ');
  for (const member of ['acceptance', 'next_action', 'goal', 'activate_draft', key])
    assert.ok(draftNext.includes(member), `work show's next step names ${member}: ${draftNext}`);
  const early = save(`${requestKey}-early`, activate, { expectFailure: true });
  const refusal = `${early.stdout}\n${early.stderr}`;
  for (const member of ['acceptance', 'next_action', 'goal'])
    assert.ok(refusal.includes(member), `the activation refusal names ${member}: ${refusal}`);
  assert.equal(status(root, key), 'draft');

  const saved = JSON.parse(save(`${requestKey}-fields`, { operation: 'fields', kind: 'work_item', target: key,
    fields: { acceptance: ['Blank lines are counted per file'], goal: goalKey, next_action: 'Write the counter' },
  }).stdout);
  assert.equal(saved.status, 'completed', JSON.stringify(saved));
  const ready = line(run(root, ['work', 'show', key]).stdout, 'Next: ');
  assert.match(ready, /^activate the draft: kiv host save/);
  assert.equal(JSON.parse(save(`${requestKey}-activate`, activate).stdout).status, 'completed');
  assert.equal(status(root, key), 'planned');
  return { key, session: claim(root, key) };
}

// Adds a confirmed goal to the project's goals document; its key as the catalogue lists it.
function confirmGoal(root, slug) {
  const goals = path.join(root, '.kiv', 'intake', 'GOALS.md');
  fs.appendFileSync(goals, `\n# Count blank lines {#${slug} status=active}\n\nEvery file's blank lines are counted.\n`);
  const listed = json(root, ['object', 'list', 'goal']).items.map((g) => g.external_key);
  const key = listed.find((k) => k.endsWith(`#${slug}`));
  assert.ok(key, `the new goal is listed: ${listed}`);
  return key;
}

// Moves the folder; every command there is refused with the rebind named, the
// doctor reports it with its repair (`beforeRepair`, when given, runs then);
// the repair applies once and the project opens again at its new place.
function moveAndRebind(root, moved, beforeRepair) {
  fs.renameSync(root, moved);
  const refused = run(moved, ['--json', 'status'], { expectFailure: true });
  const answer = JSON.parse(refused.stdout);
  assert.match(answer.error.message,
    /was moved or renamed: run kiv doctor repair rebind-root --id \S+ --expected-revision \d+/);
  assert.match(answer.next_action, /kiv doctor repair rebind-root/);

  const doctor = JSON.parse(run(moved, ['--json', 'doctor'], { expectFailure: true }).stdout);
  const finding = doctor.findings.find((f) => f.code === 'project_root_moved');
  assert.ok(finding, JSON.stringify(doctor.findings));
  assert.doesNotMatch(finding.message, /not found/);
  assert.deepEqual(finding.repair, { kind: 'rebind_root', project_id: doctor.project_id });
  beforeRepair?.(moved, doctor.project_id);

  const repair = ['doctor', 'repair', 'rebind-root', '--id', finding.repair.project_id, '--expected-revision',
    String(doctor.project_revision), '--reason', 'folder moved'];
  const rebound = run(moved, repair).stdout;
  assert.ok(rebound.includes(fs.realpathSync(moved)), rebound);
  assert.match(rebound, /Run kiv status .*source_stale/);
  // Applied once: the same repair again is refused and changes nothing.
  const again = run(moved, repair, { expectFailure: true });
  assert.match(again.stderr, /already recorded for this root/);

  // Before the sources are read again the doctor warns of each, naming the step that reads them.
  const before = run(moved, ['doctor'], { expectFailure: true }).stdout;
  const stale = before.split('\n').filter((l) => l.startsWith('[warning] source_stale'));
  assert.ok(stale.length > 0, before);
  for (const finding of stale) assert.match(finding, /run kiv status/);
  assert.equal(json(moved, ['status']).ok, true);
  run(moved, ['doctor']);
}

// Every command and tool in the moved folder, before its rebind: each answers
// the moved-folder refusal naming the rebind of this project.
function refusedWhileMoved(moved, projectId) {
  const rebind = new RegExp(`was moved or renamed: run kiv doctor repair rebind-root --id ${projectId} ` +
                            '--expected-revision \\d+');
  const answers = driveRoots(kiv, kivMcp, moved, scratch);
  assert.deepEqual(failing(answers, (t) => rebind.test(t)), [], 'every road in the moved folder names its rebind');
  // The server's status is the organization of the moved folder, sending the agent to the rebind.
  const status = JSON.parse(answers.find((a) => a.what === 'kiv_project_status').text);
  assert.deepEqual(status.organization.gaps.map((g) => g.code), ['project_recorded_elsewhere']);
  assert.match(status.next_action, /rebind a moved folder with the kiv doctor repair rebind-root command/);
}

// Every command and tool in `root`: none says the folder is another's, or that
// its project or store is missing.
function openedWhereItIs(root, where) {
  assert.deepEqual(failing(driveRoots(kiv, kivMcp, root, scratch),
                           (t) => !/, not for this root |not found: project root|not found: KIV database/.test(t)),
                   [], `every road opens the project ${where}`);
}

// A git clone of the project (the store is never committed): the status of
// both programs names kiv init --accept, which takes the committed manifest up
// into the clone's own store; then every road opens the clone's project, and
// the folder it was cloned from keeps its own.
function cloneProject(root) {
  git(root, 'add', '-A');
  git(root, 'commit', '-qm', 'Work of the road');
  const clone = path.join(scratch, 'orders-clone');
  git(scratch, 'clone', '-q', root, clone);
  assert.equal(fs.existsSync(path.join(clone, '.kiv', 'state.db')), false);
  const status = JSON.parse(run(clone, ['--json', 'status'], { expectFailure: true }).stdout);
  assert.equal(status.organization.gaps[0].code, 'not_initialized');
  assert.match(status.next_action, /run kiv init --accept/);
  assert.deepEqual(status.organization.actions.map((a) => a.id), ['init', 'recheck']);
  const [tool] = callTools(kivMcp, clone, [['kiv_project_status', {}]]).answers;
  assert.match(tool.text, /run kiv init --accept/);
  run(clone, ['init', '--accept']);
  const own = json(clone, ['status']);
  assert.equal(own.ok, true);
  assert.notEqual(own.project_id, json(root, ['status']).project_id);
  openedWhereItIs(clone, 'in a clone');
  assert.equal(json(root, ['status']).ok, true);
  for (const first of ['reindex', 'scan']) cloneIndexedFirst(root, clone, first);
}

// What a folder's sources and work hold, its own folder left out of their locators.
function holdings(folder) {
  const url = `file://${folder}/`;
  const sources = json(folder, ['source', 'list']).sources.map((s) => ({
    domain: s.domain, role: s.role, adapter: s.adapter, format: s.format, locator: s.locator.replace(url, ''),
    fingerprint: s.fingerprint, freshness: s.freshness, config: s.config }));
  const work = json(folder, ['object', 'list', 'work', '--limit', '100']).items
    .map((w) => `${w.external_key} ${w.status}`).sort();
  return { sources, work };
}

// A clone whose first command is a source scan or reindex: they may make the
// store, as every refreshing command may, and take the committed manifest up
// through the same indexer init --accept runs. What they leave is the project
// init --accept makes in a clone: the same sources and work, init --accept
// after them finds nothing left to take up, and every road opens it.
function cloneIndexedFirst(root, initialised, first) {
  const clone = path.join(scratch, `orders-clone-${first}`);
  git(scratch, 'clone', '-q', root, clone);
  run(clone, ['source', first]);
  const accepted = json(clone, ['init', '--accept']);
  assert.equal(accepted.configuration_created, false);
  assert.equal(accepted.index.ok, true);
  if (first === 'reindex') assert.equal(accepted.index.indexed, 0, JSON.stringify(accepted.index));
  assert.deepEqual(holdings(clone), holdings(initialised), `a clone whose first command was source ${first}`);
  assert.equal(json(clone, ['status']).ok, true);
  openedWhereItIs(clone, `in a clone whose first command was source ${first}`);
}

function sampleProject() {
  const root = path.join(scratch, 'sample');
  fs.mkdirSync(root);
  execFileSync('bash', [sampleScript, kiv, root], { encoding: 'utf8', env: gitEnv });
  git(root, 'add', '-A');
  git(root, 'commit', '-qm', 'Sample project');
  completeIntake(root);
  const item = createAndClaim(root, confirmGoal(root, 'blank-lines'), 'create-blank-lines');

  const moved = path.join(scratch, 'sample-renamed');
  moveAndRebind(root, moved);
  // The claimed item is completed at the new place, into the ledger there.
  complete(moved, item.key, item.session);
  const ledger = fs.readFileSync(path.join(moved, '.kiv', 'intake', 'work-ledger.yaml'), 'utf8');
  assert.match(ledger.slice(ledger.indexOf(item.key)), /status"?: "?completed/);
  run(moved, ['doctor']);
}

function serviceProject() {
  const root = path.join(scratch, 'orders-service');
  const files = {
    'README.md': '# Orders service\n\nAn HTTP service that takes and lists orders.\n',
    'pyproject.toml': '[project]\nname = "orders"\nversion = "0.1.0"\n',
    'src/orders/__init__.py': '',
    'src/orders/server.py': 'def list_orders():\n    return []\n',
    'tests/test_server.py': 'from orders.server import list_orders\n\n\ndef test_empty():\n    assert list_orders() == []\n',
    'docs/adr/0001-store-orders-in-postgres.md':
      '---\nstatus: accepted\n---\n# Store orders in PostgreSQL\n\nOrders live in one PostgreSQL database.\n',
  };
  for (const [name, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(root, name)), { recursive: true });
    fs.writeFileSync(path.join(root, name), text);
  }
  git(root, 'init', '-q');
  git(root, 'add', '-A');
  git(root, 'commit', '-qm', 'Orders service');
  run(root, ['init']);
  run(root, ['init', '--accept']);
  git(root, 'add', '-A');
  git(root, 'commit', '-qm', 'Bring the project under care');
  completeIntake(root);
  const goal = confirmGoal(root, 'list-orders');

  const moved = path.join(scratch, 'orders');
  moveAndRebind(root, moved, refusedWhileMoved);
  // New work at the new place: created, organized, claimed and completed there.
  const item = createAndClaim(moved, goal, 'create-after-move');
  complete(moved, item.key, item.session);
  run(moved, ['doctor']);
  openedWhereItIs(moved, 'after the rebind');
  cloneProject(moved);
}

try {
  sampleProject();
  serviceProject();
  console.log('road checks passed');
} finally {
  fs.rmSync(scratch, { recursive: true, force: true });
}
