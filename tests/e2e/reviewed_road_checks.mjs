// The road of a project whose documents hold public text that the secret screen
// flags, end to end, reading only what kiv prints: `init --accept` names the
// findings, `intake review` records a review of each file, and the project is
// initialised. Its reviews then keep applying where the content stays as it was:
// after a document change that leaves the reviewed lines alone, after the folder
// is moved (and rebound as the refusal says) and in a clone of the repository,
// where `init --accept` takes the committed manifest and reviews up. No file the
// user commits holds the folder's absolute path, before or after the move; a
// decision is named by its path in the project.
//
// Usage: node reviewed_road_checks.mjs KIV_BINARY
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const [kiv] = process.argv.slice(2);
if (!kiv) {
  console.error('usage: reviewed_road_checks.mjs KIV_BINARY');
  process.exit(2);
}

const gitEnv = {
  ...process.env,
  GIT_AUTHOR_NAME: 'Road',
  GIT_AUTHOR_EMAIL: 'road@example.invalid',
  GIT_COMMITTER_NAME: 'Road',
  GIT_COMMITTER_EMAIL: 'road@example.invalid',
};
const scratch = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'kiv-reviewed-road-')));
let inputs = 0;

function run(cwd, args, { expectFailure = false } = {}) {
  const r = spawnSync(kiv, args, { cwd, encoding: 'utf8', env: gitEnv });
  if ((r.status !== 0) !== expectFailure)
    throw new Error(`kiv ${args.join(' ')} in ${cwd} exited ${r.status}\n${r.stdout}\n${r.stderr}`);
  return r;
}
const json = (cwd, args) => JSON.parse(run(cwd, ['--json', ...args]).stdout);
const revision = (cwd) => String(json(cwd, ['status']).project_revision);
const git = (cwd, ...args) => execFileSync('git', args, { cwd, encoding: 'utf8', env: gitEnv }).trim();
// A file outside the project, so that it is no file of the project.
function outside(name, value) {
  const file = path.join(scratch, `${++inputs}-${name}`);
  if (value !== undefined) fs.writeFileSync(file, typeof value === 'string' ? value : JSON.stringify(value));
  return file;
}

const adr = 'docs/adr/0001-read-secrets-from-the-environment.md';
const files = {
  'README.md': '# Badges\n\n<img src="https://coverage.example/gh/o/r/graph/badge.svg?token=bvveHATeIn"/>\n',
  [adr]: '---\nstatus: accepted\naffected_keys: ["*"]\n---\n# Read secrets from the environment\n\n## Context\n\n'
    + 'Services need credentials at start.\n\n## Decision\n\n'
    + 'Services read their secrets from the environment at start:\n\n'
    + '    secret := os.Getenv("APP_SECRET")\n\nNothing else holds them.\n',
  'src/main.go': 'package main\n\nfunc main() {}\n',
};

// Reviews one file from the draft `intake review` writes: every finding declared public.
function review(root, file) {
  const draft = outside('review.json');
  const drafted = json(root, ['intake', 'review', '--source', file, '--write-draft', draft]);
  assert.equal(drafted.status, 'review_required', JSON.stringify(drafted));
  const filled = JSON.parse(fs.readFileSync(draft, 'utf8'));
  filled.reviewer = 'road';
  filled.reviewed_at = Date.now();
  filled.decisions = filled.assessment.findings.map((f) => ({ finding_id: f.id, reason: 'a public example' }));
  fs.writeFileSync(draft, JSON.stringify(filled));
  assert.equal(json(root, ['intake', 'review', '--from-review', draft]).status, 'review_archived');
}

// The files a `git add -A` would commit: none names the folders the project has lived in.
function committedFilesHoldNoRoot(root, roots) {
  const listed = git(root, 'ls-files', '--cached', '--others', '--exclude-standard', '-z').split('\0');
  const reviews = listed.filter((f) => f.startsWith('.kiv/content-reviews/'));
  assert.ok(reviews.length >= 2, `the content reviews are committed, not ignored: ${listed}`);
  assert.ok(listed.includes('.kiv/intake/inventory.json'), listed.join(' '));
  for (const file of listed.filter((f) => f !== '')) {
    const text = fs.readFileSync(path.join(root, file), 'utf8');
    for (const folder of roots)
      assert.ok(!text.includes(folder), `${file} holds the folder's path ${folder}:\n${text}`);
  }
}

// The project reads as its reviews allow: no source it cannot read, a clean doctor, a complete context.
function readsClean(root) {
  const answer = json(root, ['status']);
  assert.equal(answer.ok, true);
  assert.doesNotMatch(JSON.stringify(answer), /source_unreadable|sensitive content/);
  run(root, ['doctor']);
  const compiled = json(root, ['context', 'compile', '--work', 'INTAKE-001', '--detached']);
  assert.equal(compiled.ok, true, JSON.stringify(compiled));
  const decision = run(root, ['decision', 'show', adr]).stdout;
  assert.match(decision, /^Decision: .*0001-read-secrets-from-the-environment\.md/);
  assert.match(decision, /Status: accepted/);
  const section = json(root, ['object', 'show', 'plan', 'README.md#badges']);
  assert.equal(section.ok, true, JSON.stringify(section));
  const id = section.object?.id ?? section.id;
  assert.match(id ?? '', /^[0-9A-Z]{26}$/, JSON.stringify(section));
  return id;
}

// A document change of the reviewed ADR: an edit that leaves the flagged line as it was is previewed and
// written, and the ADR stays readable; one that changes the flagged line is refused with its line and the road.
function changeTheReviewedDocument(root) {
  const source = json(root, ['source', 'list']).sources.find((s) => s.locator.endsWith(adr));
  assert.ok(source, 'the ADR is a registered source');
  const edit = (key, before, after) => outside(`${key}.json`, {
    version: 1, request_key: key, change: { operation: 'edit', source_id: source.id,
      source_fingerprint: source.fingerprint, edit: { kind: 'fragment', before, after } } });

  const moved = edit('restate-the-context', 'at start.\n\n## Decision', 'when they start.\n\n## Decision');
  const preview = json(root, ['document', 'change', '--input', moved]);
  assert.equal(preview.status, 'preview', JSON.stringify(preview));
  const accepted = json(root, ['document', 'change', '--input', moved, '--accept', '--expected-preview',
    preview.preview.fingerprint, '--expected-revision', String(preview.project_revision)]);
  assert.equal(accepted.status, 'completed', JSON.stringify(accepted));
  assert.match(fs.readFileSync(path.join(root, adr), 'utf8'), /credentials when they start\./);

  const now = json(root, ['source', 'list']).sources.find((s) => s.id === source.id);
  const changed = outside('change-the-flagged-line.json', {
    version: 1, request_key: 'change-the-flagged-line', change: { operation: 'edit', source_id: source.id,
      source_fingerprint: now.fingerprint, edit: { kind: 'fragment', before: 'Getenv("APP_SECRET")',
        after: 'Getenv("APP_TOKEN")' } } });
  const refused = run(root, ['document', 'change', '--input', changed], { expectFailure: true });
  assert.match(refused.stderr, /sensitive content is not accepted.*category=labelled_value/);
  assert.match(refused.stderr, new RegExp(`line 15 of ${adr}`), refused.stderr);
  assert.match(refused.stderr, new RegExp(`kiv intake review --source ${adr}`), refused.stderr);
}

// Claims the intake task and records its progress: a work action writes the ledger.
function progressIntake(root, nextAction) {
  const started = json(root, ['session', 'start', '--work', 'INTAKE-001', '--agent', 'road', '--provider', 'p',
    '--model', 'm', '--claim', '--expected-revision', revision(root)]);
  json(root, ['work', 'progress', 'INTAKE-001', '--session', started.session.id, '--reason', 'started',
    '--next-action', nextAction, '--expected-revision', revision(root)]);
  json(root, ['session', 'end', '--session', started.session.id, '--expected-revision', revision(root)]);
}

function reviewedProject() {
  const root = path.join(scratch, 'reviewed');
  for (const [name, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(root, name)), { recursive: true });
    fs.writeFileSync(path.join(root, name), text);
  }
  git(root, 'init', '-q');
  git(root, 'add', '-A');
  git(root, 'commit', '-qm', 'A service with public examples');

  const refused = run(root, ['init', '--accept'], { expectFailure: true });
  for (const place of ['README.md:3', `${adr}:15`])
    assert.ok(refused.stderr.includes(place), `init names the finding at ${place}:\n${refused.stderr}`);
  review(root, 'README.md');
  review(root, adr);
  run(root, ['init', '--accept']);
  // The goal confirmed, so that the intake task's context is complete.
  fs.writeFileSync(path.join(root, '.kiv', 'intake', 'GOALS.md'),
    '# Serve orders {#intake-goal status=active}\n\nThe service takes and lists orders.\n');
  const section = readsClean(root);
  changeTheReviewedDocument(root);
  progressIntake(root, 'read the sources');
  readsClean(root);
  committedFilesHoldNoRoot(root, [root]);
  git(root, 'add', '-A');
  git(root, 'commit', '-qm', 'Bring the project under care');

  // Moved: the refusal names the rebind; after it the reviews still apply, and work goes on.
  const moved = path.join(scratch, 'reviewed-moved');
  fs.renameSync(root, moved);
  const answer = JSON.parse(run(moved, ['--json', 'status'], { expectFailure: true }).stdout);
  const command = answer.error.message.match(/kiv (doctor repair rebind-root --id \S+ --expected-revision \d+)/);
  assert.ok(command, answer.error.message);
  run(moved, [...command[1].split(' '), '--reason', 'folder moved']);
  assert.equal(readsClean(moved), section, 'the plan section keyed by its file URL keeps its id');
  progressIntake(moved, 'confirm the goal');
  committedFilesHoldNoRoot(moved, [root, moved]);
  git(moved, 'add', '-A');
  git(moved, 'commit', '-qm', 'Work at the new place');

  // Cloned: the clone's own store from the committed manifest, with the committed reviews.
  const clone = path.join(scratch, 'reviewed-clone');
  git(scratch, 'clone', '-q', moved, clone);
  run(clone, ['init', '--accept']);
  readsClean(clone);
  committedFilesHoldNoRoot(clone, [root, moved, clone]);
}

try {
  reviewedProject();
  console.log('reviewed road checks passed');
} finally {
  fs.rmSync(scratch, { recursive: true, force: true });
}
