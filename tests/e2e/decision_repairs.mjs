// The decision records and rules of a real project, end to end, read as written and repaired by what kiv
// prints alone. Its records follow three common layouts (YAML front matter; "* Status:" lines with a
// "## Decision Outcome" section; a "## Status" section), beside the folder's README and template, in the folder adr-tools
// makes ("doc/adr"); its rules document holds a path-scoped hard rule and sections that declare neither
// severity nor scope; its work items name their paths as patterns. From `init` on, every warning and
// every context gap is followed as its text says, each gap named by `status` too (the first ones by the
// action view, every one by the full view), until `context compile --work` is complete for every item;
// then the work is handed off and resumed.
//
// Usage: node decision_repairs.mjs KIV_BINARY
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { projectRoad } from './project_road.mjs';

const kiv = process.argv[2] && path.resolve(process.argv[2]);
if (!kiv) {
  console.error('usage: decision_repairs.mjs KIV_BINARY');
  process.exit(2);
}

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kiv-decisions-'));
const root = path.join(scratch, 'shop');
const { run, json, compile, revision, git, read, write, relative, statusReason } = projectRoad(kiv, root);

try {
  const files = {
    'ledger.yaml': 'goals:\n  G-1: {title: Sell online, status: active, summary: Orders are taken online}\n' +
      'work_items:\n' +
      '  API-1: {title: Health endpoint, status: ready, goals: [G-1], acceptance: [It answers], ' +
      'next_action: Write the handler, paths: ["src/api/**"]}\n' +
      '  DB-1: {title: Orders table, status: ready, goals: [G-1], acceptance: [It stores orders], ' +
      'next_action: Write the schema, paths: ["src/db/**"]}\n' +
      '  DOC-1: {title: Guide, status: ready, goals: [G-1], acceptance: [It reads well], ' +
      'next_action: Write the guide, paths: [docs/guide.md]}\n',
    'src/api/health.go': 'package api\n',
    'src/api/routes.go': 'package api\n',
    'src/db/schema.go': 'package db\n',
    'docs/guide.md': '# Guide\n',
    // adr-tools: the status is a section of its own.
    'doc/adr/0001-record-architecture-decisions.md': '# 1. Record architecture decisions\n\n' +
      'Date: 2024-01-02\n\n## Status\n\nAccepted\n\n## Context\n\nWe need a record.\n\n' +
      '## Decision\n\nWe record decisions here.\n',
    // Front matter, scoped by paths.
    'doc/adr/0002-use-rest.md':
      '---\nstatus: accepted\npaths: ["src/api/**"]\n---\n# Use REST\n\nThe API speaks REST.\n',
    // MADR: status lines under the title, the outcome under its own heading.
    'doc/adr/0003-use-postgres.md': '# Use PostgreSQL\n\n* Status: accepted\n* Deciders: team\n' +
      '* Paths: src/db/**\n\n## Context and Problem Statement\n\nOrders need a store.\n\n' +
      '## Decision Drivers\n\n* durability\n\n## Decision Outcome\n\nChosen option: "PostgreSQL".\n',
    // MADR again: the record that ADR-0003 superseded, its status a phrase with a link.
    'doc/adr/0000-use-mysql.md': '# Use MySQL\n\n* Status: superseded by [ADR-0003](0003-use-postgres.md)\n' +
      '* Date: 2023-05-01\n\n## Decision Outcome\n\nChosen option: "MySQL".\n',
    'doc/adr/README.md': '# Decisions\n\nThe records of this project.\n',
    // The title and one rule declare neither severity nor scope; one hard rule governs the API's files.
    'RULES.md': '# Shop rules\n\nRules every change to the shop keeps.\n\n' +
      '## Handlers answer JSON {severity=hard scope=path value=src/api/**}\n\nEvery handler answers JSON.\n\n' +
      '## Changes are reviewed\n\nEach change is reviewed before it lands.\n',
    'doc/adr/adr-template.md':
      '# Title\n\n* Status: [proposed | accepted | rejected]\n\n## Decision Outcome\n\n...\n',
  };
  for (const [name, text] of Object.entries(files)) write(name, text);
  git('init', '-q');
  git('add', '-A');
  git('-c', 'user.name=Road', '-c', 'user.email=road@example.invalid', 'commit', '-qm', 'Shop');

  // The preview proposes the folder adr-tools makes; the acceptance reads its records and warns of what it
  // could not read.
  const proposed = json(['init']).authority_mapping.sources.map((s) => s.path);
  assert.ok(proposed.includes('doc/adr'), JSON.stringify(proposed));
  assert.ok(proposed.includes('RULES.md'), JSON.stringify(proposed));
  const accepted = run(['init', '--accept']).stdout;

  // The folder's README and template are no decisions.
  const decisions = json(['object', 'list', 'decision']).items;
  assert.equal(decisions.length, 4, JSON.stringify(decisions));
  for (const d of decisions) assert.doesNotMatch(JSON.stringify(d), /README|template/);

  // A domain name one letter off is refused naming the names there are.
  const manifest = path.join(scratch, 'project.toml');
  const mistyped = read('.kiv/project.toml').replace('domain = "decisions"', 'domain = "decision"');
  fs.writeFileSync(manifest, mistyped);
  const configure = run(['source', 'configure', '--manifest', manifest], { expectFailure: true });
  assert.match(configure.stderr, new RegExp('invalid source domain/role: decision/supporting; ' +
    'domain is one of goal, plan, rules, ledger, decisions and role is primary or supporting'));

  // Each layout gives its status and its statement where the team wrote them: the word under the Status
  // heading, the front matter, the "* Status:" line (also one that opens a phrase, kept as written); the
  // Decision section, the paragraph under the title, the Decision Outcome section. No decision is warned of.
  assert.doesNotMatch(accepted, /decision status unresolved|no decision statement identified/);
  assert.deepEqual(decisions.map((d) => [d.title, d.status, d.raw_status, d.decision]).sort(), [
    ['1. Record architecture decisions', 'accepted', 'Accepted', 'We record decisions here.'],
    ['Use MySQL', 'superseded', 'superseded by [ADR-0003](0003-use-postgres.md)', 'Chosen option: "MySQL".'],
    ['Use PostgreSQL', 'accepted', 'accepted', 'Chosen option: "PostgreSQL".'],
    ['Use REST', 'accepted', 'accepted', 'The API speaks REST.'],
  ]);

  // The files under a pattern of a work item's paths, listed in its place: the repair of a work item whose
  // paths a decision's or a rule's paths cannot be compared with. A second reason of the same item finds
  // the files listed already.
  function listFiles(key, pattern) {
    const prefix = pattern.replace(/\*\*$/, '');
    const changed = git('ls-files', prefix).split('\n').filter(Boolean);
    assert.ok(changed.length > 0, pattern);
    const ledger = read('ledger.yaml');
    write('ledger.yaml', ledger.replace(`paths: ["${pattern}"]`, `paths: ${JSON.stringify(changed)}`));
    assert.match(read('ledger.yaml'), new RegExp(`${key}: .*${changed[0]}`));
  }

  // The repair each printed reason names first, applied as written for the work item `key` whose context
  // gives it; false for a reason that names none.
  function repair(issue, key) {
    const { reason, reference } = issue;
    let m;
    const undeclared = 'decision applicability is not declared; add to the decision\'s front matter the keys ' +
      'of the work it governs (affected_keys: ["KEY"]';
    if (reason.startsWith(undeclared)) {
      // Patterned work paths: the repair offers no paths, which could not be compared with them; the widest
      // repair comes last, with what it costs.
      assert.match(reason, /; not paths: .*work items API-1, DB-1 are not\); affected_keys: \["\*"\] \(every work item\) puts its whole statement in every work context$/, reason);
      const file = relative(json(['decision', 'show', reference]).source_ref.locator);
      const text = read(file);
      const keys = `affected_keys: ["${key}"]`;
      write(file, text.startsWith('---\n') ? text.replace('---\n', `---\n${keys}\n`) : `---\n${keys}\n---\n${text}`);
      return true;
    }
    if ((m = new RegExp('^work paths are unknown or describe a broad area; work item (\\S+)\'s paths entry ' +
      '"([^"]+)" is a pattern, and a decision\'s paths are compared only with file paths: ' +
      'list the files \\1 changes in its paths').exec(reason))) {
      listFiles(m[1], m[2]);
      return true;
    }
    if ((m = new RegExp('^path context is unknown; work item (\\S+)\'s paths entry "([^"]+)" is a pattern, ' +
      'and a rule\'s path scope is compared only with file paths: list the files \\1 changes in its paths$')
      .exec(reason))) {
      listFiles(m[1], m[2]);
      return true;
    }
    // A rule without scope or severity: the first form each reason offers, written into the braces that end
    // the rule's heading. No path scope is offered while work items list patterns.
    const attributes = [];
    if ((m = /(?:^|; )rule scope is unknown; end the rule's heading with \{([^{}]+)\} \(every work item\)/
      .exec(reason))) {
      if (/"src\/(api|db)\/\*\*"/.test(read('ledger.yaml')))
        assert.match(reason, /\(not scope=path: [^)]*, which work items? [^)]+ (?:do|does) not list\)/, reason);
      attributes.push(m[1]);
    }
    if ((m = /(?:^|; )rule severity is unknown; end the rule's heading with \{([^{}]+)\}/.exec(reason)))
      attributes.push(m[1]);
    if (attributes.length === 0) return false;
    const rule = json(['object', 'show', 'rule', reference]).object;
    const file = relative(rule.source_ref.locator);
    const lines = read(file).split('\n');
    const at = rule.source_ref.start_line - 1;
    lines[at] = / \{[^{}]*\}$/.test(lines[at]) ? lines[at].replace(/\}$/, ` ${attributes.join(' ')}}`)
      : `${lines[at]} {${attributes.join(' ')}}`;
    write(file, lines.join('\n'));
    return true;
  }

  // More gaps than the action view lists: its last line counts the rest and names the view that lists
  // every one, in its JSON and in its text.
  {
    const action = json(['status']);
    const full = json(['status', '--view', 'full']);
    const omitted = action.omissions.context_gaps;
    assert.ok(omitted > 0, JSON.stringify(action.context_gaps));
    assert.equal(full.context_gap_total, action.context_gaps.length + omitted);
    assert.deepEqual(full.context_gaps.slice(0, action.context_gaps.length), action.context_gaps);
    assert.deepEqual([...new Set(full.context_gaps.map((g) => g.code))].sort(),
      ['decision_unresolved', 'hard_rule_unresolved']);
    assert.match(run(['status']).stdout,
      new RegExp(`^  and ${omitted} more; kiv --json status --view full lists every one$`, 'm'));
    const text = run(['status', '--view', 'full']).stdout;
    // Where business execution is ready, the line says the readiness does not cover these gaps.
    const beside = full.organization.business_execution_ready
      ? ' \\(business execution readiness does not count them; each leaves the contexts it concerns ' +
        'incomplete until it is repaired\\)'
      : '';
    assert.match(text, new RegExp(`^Context gaps: ${full.context_gap_total}${beside}$`, 'm'));
    for (const gap of full.context_gaps) assert.ok(text.includes(`  ${gap.code} [${gap.target}]: ${gap.detail}\n`));
  }

  const keys = ['API-1', 'DB-1', 'DOC-1'];
  const followed = [];
  for (const key of keys) {
    for (let round = 0; ; ++round) {
      assert.ok(round < 8, `${key}: the repairs end`);
      const compiled = compile(key);
      if (compiled.completeness?.complete) break;
      const issues = compiled.completeness.issues.filter((issue) =>
        ['decision_unresolved', 'hard_rule_unresolved'].includes(issue.code));
      // `status` names every decision and rule gap the context has, with the same reason (naming the
      // decision where the compile's says "this decision").
      const named = json(['status', '--view', 'full']).context_gaps.map((g) => g.detail);
      for (const issue of issues)
        assert.ok(named.includes(statusReason(issue)),
          `status names ${statusReason(issue)}\n${JSON.stringify(named)}`);
      const repaired = issues.filter((issue) => repair(issue, key));
      // Each rule's gap names a repair that works.
      for (const issue of issues.filter((i) => i.code === 'hard_rule_unresolved'))
        assert.ok(repaired.includes(issue), `${key}: a printed repair to follow: ${issue.reason}`);
      assert.ok(repaired.length > 0, `${key}: a printed repair to follow: ${JSON.stringify(issues)}`);
      followed.push(...repaired.map((i) => i.reason.split(';')[0]));
    }
  }
  assert.deepEqual([...new Set(followed)].sort(), ['decision applicability is not declared',
    'path context is unknown', 'rule scope is unknown', 'work paths are unknown or describe a broad area']);
  for (const key of keys) assert.equal(compile(key).completeness.complete, true);
  assert.deepEqual(json(['status']).context_gaps, []);
  const repairedFull = json(['status', '--view', 'full']);
  assert.deepEqual([repairedFull.context_gaps, repairedFull.context_gap_total], [[], 0]);

  // The complete work is taken up, handed off and resumed in a new session.
  const started = json(['session', 'start', '--work', 'API-1', '--agent', 'one', '--provider', 'p',
    '--model', 'm', '--claim', '--expected-revision', revision()]);
  const session = started.session.id;
  const context = json(['context', 'compile', '--work', 'API-1', '--session', session]);
  assert.equal(context.completeness.complete, true);
  json(['session', 'checkpoint', '--session', session, '--context-hash', context.work_context.context_hash,
    '--digest', 'Read the handler', '--next-action', 'Write the handler', '--open-loop', 'the route',
    '--expected-revision', revision()]);
  json(['work', 'handoff', 'API-1', '--session', session, '--expected-revision', revision()]);
  const resumed = json(['session', 'resume', '--from-session', session, '--agent', 'two', '--provider', 'p',
    '--model', 'm', '--claim', '--expected-revision', revision()]);
  // A new session holds the claim, and its context is complete.
  assert.equal(resumed.from_session_id, session);
  assert.equal(resumed.context_ready, true, JSON.stringify(resumed.context_error));
  const successor = resumed.resumed.claim.session_id;
  assert.match(successor, /^[0-9A-Z]{26}$/);
  assert.notEqual(successor, session);
  assert.equal(resumed.context.completeness.complete, true);
  console.log('decision repairs passed');
} finally {
  fs.rmSync(scratch, { recursive: true, force: true });
}
