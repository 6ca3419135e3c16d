// The calls the decision roads make in one project folder: a `kiv` command that must succeed (or fail),
// its JSON, a detached compile of one work item, Git, and reading and writing the project's files.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export function projectRoad(kiv, root) {
  function run(args, { expectFailure = false } = {}) {
    const r = spawnSync(kiv, args, { cwd: root, encoding: 'utf8' });
    if ((r.status !== 0) !== expectFailure)
      throw new Error(`kiv ${args.join(' ')} exited ${r.status}\n${r.stdout}\n${r.stderr}`);
    return r;
  }
  const json = (args, options) => JSON.parse(run(['--json', ...args], options).stdout);
  return {
    run,
    json,
    // A detached compile's answer, complete (exit 0) or not (its refusal after the same answer).
    compile(key) {
      const r = spawnSync(kiv, ['--json', 'context', 'compile', '--work', key, '--detached'],
        { cwd: root, encoding: 'utf8' });
      const answer = JSON.parse(r.stdout);
      assert.equal(r.status === 0, answer.completeness?.complete === true, `${key}: ${r.stdout}\n${r.stderr}`);
      return answer;
    },
    revision: () => String(json(['status']).project_revision),
    git: (...args) => execFileSync('git', args, { cwd: root, encoding: 'utf8' }).trim(),
    read: (file) => fs.readFileSync(path.join(root, file), 'utf8'),
    write(file, text) {
      fs.mkdirSync(path.dirname(path.join(root, file)), { recursive: true });
      fs.writeFileSync(path.join(root, file), text);
    },
    // A compile's decision issue as `status` lists it: a work item's gap names the decision the compile's
    // issue refers to in the place the compile says "this decision".
    statusReason(issue) {
      const mention = 'the affected_keys of this decision';
      if (!issue.reason.includes(mention)) return issue.reason;
      const key = json(['decision', 'show', issue.reference]).decision.external_key;
      return issue.reason.replace(mention, `the affected_keys of decision ${key}`);
    },
    // A printed locator as the project-relative path of its file.
    relative: (locator) => path.relative(fs.realpathSync(root), fileURLToPath(locator)),
  };
}
