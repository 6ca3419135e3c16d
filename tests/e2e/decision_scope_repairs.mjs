// Path-scoped decisions and work items whose paths are patterns, repaired by what kiv prints alone. A
// decision whose paths no file of an item's pattern can match is no gap of that item; each one that can is,
// and its reason names two repairs: list the files the item changes, or, when a file the item changes
// matches the decision's paths entry, add the item to the decision's affected_keys. This project knows the
// files each item changes, follows the second repair wherever its condition holds and the first elsewhere,
// and then finds in every complete context exactly the decisions that govern the item's files.
//
// Usage: node decision_scope_repairs.mjs KIV_BINARY
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { projectRoad } from './project_road.mjs';

const kiv = process.argv[2] && path.resolve(process.argv[2]);
if (!kiv) {
  console.error('usage: decision_scope_repairs.mjs KIV_BINARY');
  process.exit(2);
}

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kiv-scopes-'));
const root = path.join(scratch, 'shop');
const { run, json, compile, git, read, write, relative, statusReason } = projectRoad(kiv, root);

// A path scope as kiv reads one, for the globs this project writes: "**" a run of whole segments, "*" and
// "?" within one segment.
function globRegex(glob) {
  let re = '';
  for (let i = 0; i < glob.length; ++i) {
    const c = glob[i];
    if (c === '*' && glob[i + 1] === '*') {
      ++i;
      if (glob[i + 1] === '/') {
        ++i;
        re += '(?:[^/]*/)*';
      } else {
        re += '.*';
      }
    } else if (c === '*') {
      re += '[^/]*';
    } else if (c === '?') {
      re += '[^/]';
    } else {
      re += c.replace(/[.+^${}()|[\]\\]/g, '\\$&');
    }
  }
  return new RegExp(`^${re}$`);
}

try {
  // The files each item changes, which its pattern only bounds: SRC-1's "src/**" takes one file of the
  // database's.
  const changes = {
    'API-1': ['src/api/health.go'],
    'DB-1': ['src/db/schema.go'],
    'SRC-1': ['src/db/migrate.go'],
  };
  const patterns = { 'API-1': 'src/api/**', 'DB-1': 'src/db/**', 'SRC-1': 'src/**' };
  const scopes = {
    'doc/adr/0001-thin-handlers.md': 'src/api/**',
    'doc/adr/0002-migrations.md': 'src/db/**',
    'doc/adr/0003-go-format.md': 'src/**/*.go',
    'doc/adr/0004-plain-docs.md': 'docs/**',
  };
  let ledger = 'goals:\n  G-1: {title: Sell online, status: active, summary: Orders are taken online}\n' +
    'work_items:\n';
  for (const [key, pattern] of Object.entries(patterns))
    ledger += `  ${key}: {title: Change ${key}, status: ready, goals: [G-1], acceptance: [It works], ` +
      `next_action: Write it, paths: ["${pattern}"]}\n`;
  write('ledger.yaml', ledger);
  for (const files of Object.values(changes)) for (const file of files) write(file, 'package x\n');
  write('docs/guide.md', '# Guide\n');
  for (const [file, scope] of Object.entries(scopes))
    write(file, `---\nstatus: accepted\npaths: ["${scope}"]\n---\n# ${path.basename(file, '.md')}\n\n` +
      `## Decision\n\nWe decide ${path.basename(file, '.md')}.\n`);
  git('init', '-q');
  git('add', '-A');
  git('-c', 'user.name=Road', '-c', 'user.email=road@example.invalid', 'commit', '-qm', 'Shop');
  run(['init', '--accept']);

  // The decisions whose paths some file under each item's pattern can match.
  const meeting = {
    'API-1': ['doc/adr/0001-thin-handlers.md', 'doc/adr/0003-go-format.md'],
    'DB-1': ['doc/adr/0002-migrations.md', 'doc/adr/0003-go-format.md'],
    'SRC-1': ['doc/adr/0001-thin-handlers.md', 'doc/adr/0002-migrations.md', 'doc/adr/0003-go-format.md'],
  };
  const decisionFile = (reference) => relative(json(['decision', 'show', reference]).source_ref.locator);
  // The decisions each item's files make it governed by, as the documents' paths say.
  const governing = (key) => Object.entries(scopes)
    .filter(([, scope]) => changes[key].some((file) => globRegex(scope).test(file)))
    .map(([file]) => file).sort();

  const unknown = new RegExp('^work paths are unknown or describe a broad area; work item (\\S+)\'s paths ' +
    'entry "([^"]+)" is a pattern, and a decision\'s paths are compared only with file paths: list the ' +
    'files \\1 changes in its paths, or add "\\1" to the affected_keys of this decision if a file \\1 ' +
    'changes matches its paths entry "([^"]+)"$');
  const followed = { keys: 0, files: 0 };
  for (const key of Object.keys(patterns)) {
    for (let round = 0; ; ++round) {
      assert.ok(round < 4, `${key}: the repairs end`);
      const compiled = compile(key);
      if (compiled.completeness.complete) break;
      const issues = compiled.completeness.issues;
      assert.ok(issues.length > 0, JSON.stringify(compiled.completeness));
      const named = json(['status', '--view', 'full']).context_gaps.map((g) => g.detail);
      // Only decisions the item's pattern can meet are in doubt: never one whose paths lie elsewhere.
      if (round === 0)
        assert.deepEqual(issues.map((issue) => decisionFile(issue.reference)).sort(), meeting[key],
          `${key}: ${JSON.stringify(issues)}`);
      let listed = false;
      for (const issue of issues) {
        assert.equal(issue.code, 'decision_unresolved', JSON.stringify(issue));
        assert.ok(named.includes(statusReason(issue)), `status names ${statusReason(issue)}\n${named}`);
        const m = unknown.exec(issue.reason);
        assert.ok(m, `a printed repair to follow: ${issue.reason}`);
        const [, item, entry, scope] = m;
        assert.deepEqual([item, entry], [key, patterns[key]]);
        const file = decisionFile(issue.reference);
        assert.equal(scope, scopes[file]);
        if (changes[key].some((changed) => globRegex(scope).test(changed))) {
          // The second repair, whose condition holds: the decision governs the item.
          const text = read(file);
          write(file, /^affected_keys: \[/m.test(text)
            ? text.replace(/^affected_keys: \[/m, `affected_keys: ["${key}", `)
            : text.replace('---\n', `---\naffected_keys: ["${key}"]\n`));
          ++followed.keys;
        } else if (!listed) {
          // Otherwise the first: the files the item changes, listed in its place.
          write('ledger.yaml', read('ledger.yaml').replace(`paths: ["${patterns[key]}"]`,
            `paths: ${JSON.stringify(changes[key])}`));
          listed = true;
          ++followed.files;
        }
      }
    }
  }
  // Both repairs were followed: SRC-1's pattern meets the API's decision, which governs none of its files.
  assert.ok(followed.keys > 0 && followed.files > 0, JSON.stringify(followed));

  // Every complete context holds exactly the decisions that govern the item's files.
  for (const key of Object.keys(patterns)) {
    const compiled = compile(key);
    assert.equal(compiled.completeness.complete, true);
    const text = compiled.work_context.rendered_context;
    const held = [...text.matchAll(/^\[decision:([^\]]+)\]$/gm)].map((m) => decisionFile(m[1])).sort();
    assert.deepEqual(held, governing(key), `${key}:\n${text}`);
  }
  assert.deepEqual(json(['status']).context_gaps, []);
  console.log('decision scope repairs passed');
} finally {
  fs.rmSync(scratch, { recursive: true, force: true });
}
