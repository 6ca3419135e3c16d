// What every command of `kiv` and every tool of `kiv-mcp` that finds its
// project by the folder's root answers, in each standing of a folder that is
// not where its store records the project: a copy beside the live folder, a
// folder of another project holding this store, a folder with the manifest and
// no store (a fresh clone), and the folder moved. Each gets one answer of its
// standing, the same from every road.
//
// Usage: node root_answers.mjs KIV KIV_MCP SAMPLE_PROJECT_SCRIPT
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { registryText, request, startHttp } from './mcp/server_support.mjs';
import { driveRoots, failing } from './root_roads.mjs';

const [kiv, kivMcp, sampleScript] = process.argv.slice(2);
if (!kiv || !kivMcp || !sampleScript) {
  console.error('usage: root_answers.mjs KIV KIV_MCP SAMPLE_PROJECT_SCRIPT');
  process.exit(2);
}

const scratch = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'kiv-roots-')));
const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
function kivJson(cwd, args) {
  const r = spawnSync(kiv, ['--json', ...args], { cwd, encoding: 'utf8' });
  return JSON.parse(r.stdout);
}
function copyFolder(from, to) {
  fs.cpSync(from, to, { recursive: true, verbatimSymlinks: true });
  return to;
}
// Every answer in `root` passes `judge` (of its text and the answer).
function allAnswer(root, standing, judge) {
  assert.deepEqual(failing(driveRoots(kiv, kivMcp, root, scratch), judge), [], `answers in ${standing}`);
}

try {
  const live = path.join(scratch, 'live');
  fs.mkdirSync(live);
  execFileSync('bash', [sampleScript, kiv, live], { encoding: 'utf8' });
  const project = kivJson(live, ['status']);
  assert.equal(project.ok, true);
  const recorded = `project key \\S+ is recorded for root ${escape(live)}, not for this root `;

  // A copy beside the live folder: the store belongs to the live folder, whose name the refusal gives.
  const copy = copyFolder(live, path.join(scratch, 'copy'));
  allAnswer(copy, 'a copy', (t) => new RegExp(`${recorded}${escape(copy)}; that folder still holds its own ` +
    `store of this project, so this store is a copy that belongs to it: work in ${escape(live)}`).test(t));

  // This store in the folder of another project (its manifest names another key): the store holds
  // nothing of that project, which is no move or copy of this one. A read that refreshes nothing
  // finds no project there: every tool (the drive calls them first), whose reads refresh nothing. The
  // first that refreshes, `kiv status` (the first command), takes the folder's manifest up as a project
  // of its own, and every road after it opens that one: each command answers as it does in a copy of
  // the folder whose project `kiv status` took up before anything else ran.
  const other = copyFolder(live, path.join(scratch, 'other'));
  const manifest = path.join(other, '.kiv', 'project.toml');
  fs.writeFileSync(manifest, fs.readFileSync(manifest, 'utf8').replace(/^external_key = .*\n/m, '')
    .replace(/^name = .*$/m, 'name = "another"'));
  const takenUp = copyFolder(other, path.join(scratch, 'taken-up'));
  const unrefreshed = spawnSync(kiv, ['session', 'list'], { cwd: other, encoding: 'utf8' });
  assert.equal(unrefreshed.stderr.trim(), `NotFound: not found: project root ${other}`);
  assert.match(spawnSync(kiv, ['status'], { cwd: takenUp, encoding: 'utf8' }).stdout, /^Project: another \|/);
  // An answer with its folder, the ids, digests and times drawn in it, and the order of rows listed
  // by id (drawn at random within a millisecond) left out.
  const drawn = (text, root) => text.split(root).join('<root>').replace(/[0-9A-HJKMNP-TV-Z]{26}/g, '<id>')
    .replace(/[0-9a-f]{32,64}/g, '<hex>').replace(/\b1[0-9]{12}\b/g, '<ms>').split('\n').sort().join('\n');
  const asTakenUp = new Map(driveRoots(kiv, kivMcp, takenUp, scratch, { tools: false })
    .map((a) => [a.what, drawn(a.text, takenUp)]));
  const noProject = JSON.stringify({ code: 'NotFound', message: `not found: project root ${other}` });
  allAnswer(other, "another project's folder", (t, a) => a.what.startsWith('kiv_')
    ? t === noProject || JSON.parse(t).error && JSON.stringify(JSON.parse(t).error) === noProject
    : !a.crashed && asTakenUp.has(a.what) && drawn(t, other) === asTakenUp.get(a.what));
  assert.notEqual(kivJson(other, ['status']).project_id, project.project_id);

  // The manifest and no store, as a fresh clone has: NotFound of the store from every road, the status
  // of both programs and every tool naming kiv init --accept, which makes the folder's own store.
  const clone = copyFolder(live, path.join(scratch, 'clone'));
  for (const name of fs.readdirSync(path.join(clone, '.kiv')))
    if (name.startsWith('state.db')) fs.rmSync(path.join(clone, '.kiv', name));
  const namesInit = new Set(['kiv status', 'kiv_project_status', 'kiv intake inspect']);
  allAnswer(clone, 'a folder without its store', (t, a) =>
    a.makesStore ? !/, not for this root |not found/.test(t)
                 : /not found: KIV database/.test(t) &&
                   (!namesInit.has(a.what) && !a.what.startsWith('kiv_') || /run kiv init --accept/.test(t)));
  assert.notEqual(kivJson(clone, ['status']).project_id, project.project_id);

  // The folder moved: every road names the rebind of this project.
  const moved = path.join(scratch, 'moved');
  fs.renameSync(live, moved);
  allAnswer(moved, 'the moved folder', (t) => new RegExp(`${recorded}${escape(moved)}; that folder no longer ` +
    `holds this project, so the project folder was moved or renamed: run kiv doctor repair rebind-root --id ` +
    `${project.project_id} --expected-revision \\d+`).test(t));

  // Over HTTP: a registry naming the moved folder starts and serves its healthy project, and the moved
  // one's calls get the same rebind; a registered folder moved while the server runs is named gone,
  // with what to do, and is served again once it is back.
  const healthy = path.join(scratch, 'healthy');
  fs.mkdirSync(healthy);
  execFileSync('bash', [sampleScript, kiv, healthy], { encoding: 'utf8' });
  const healthyId = kivJson(healthy, ['status']).project_id;
  const token = 'root-answers-token-'.padEnd(40, 'x');
  const registry = path.join(scratch, 'registry.toml');
  fs.writeFileSync(registry, registryText({
    projects: [{ key: 'moved', root: moved, id: project.project_id }, { key: 'healthy', root: healthy, id: healthyId }],
    clients: [{ id: 'agent', tokenEnv: 'KIV_ROOTS_TOKEN', read: ['moved', 'healthy'] }] }));
  const server = await startHttp(kivMcp, ['--registry', registry, '--listen', '127.0.0.1:0'], { KIV_ROOTS_TOKEN: token });
  try {
    const status = async (key) => {
      const r = await request(server.port, {
        headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json', Accept: 'application/json' },
        body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/call',
                               params: { name: 'kiv_project_status', arguments: { project: key } } }) });
      assert.equal(r.status, 200, r.body);
      return JSON.parse(r.body).result;
    };
    assert.match(server.stderrSoFar(), /warning: project moved is served, and each call of it refused until it is repaired: /);
    assert.equal((await status('healthy')).isError, false);
    const rebind = await status('moved');
    assert.equal(rebind.isError, true);
    assert.match(rebind.structuredContent.message, new RegExp(`${recorded}${escape(moved)}; that folder no longer ` +
      `holds this project, so the project folder was moved or renamed: run kiv doctor repair rebind-root --id ` +
      `${project.project_id} --expected-revision \\d+`));
    const away = path.join(scratch, 'healthy-away');
    fs.renameSync(healthy, away);
    const gone = await status('healthy');
    assert.equal(gone.structuredContent.code, 'Io');
    assert.match(gone.structuredContent.message, new RegExp(`^registered project root ${escape(healthy)} is gone ` +
      `\\(No such file or directory \\(os error 2\\)\\): if the project was moved, rebind its store in its new folder`));
    fs.renameSync(away, healthy);
    assert.equal((await status('healthy')).isError, false);
  } finally {
    server.child.kill('SIGINT');
    await server.exited;
  }
  console.log('root answers passed');
} finally {
  fs.rmSync(scratch, { recursive: true, force: true });
}
