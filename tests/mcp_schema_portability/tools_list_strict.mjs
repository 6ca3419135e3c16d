// The official MCP client's schema portability check against kiv-mcp over stdio: `tools/list --strict` in the
// grouped and the flat exposure. An error of the check (a schema a client cannot use as written) fails the
// run; its warnings (legal but less portable spellings, such as a nullable `type` pair) are printed only.
// Each run has a deadline: a check that does not end in time is stopped, process group and all, and fails
// with what it printed so far.
// Usage: node tools_list_strict.mjs KIV_MCP STORE_FIXTURE   (it runs the client on the Node 22 of node_modules)
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const [binary, fixture] = process.argv.slice(2);
if (!binary || !fixture) {
  console.error('usage: node tools_list_strict.mjs KIV_MCP STORE_FIXTURE');
  process.exit(2);
}
const node = join(here, 'node_modules', '.bin', 'node');
// The client is the one package.json pins beside its Node.
const { devDependencies } = JSON.parse(readFileSync(join(here, 'package.json'), 'utf8'));
const client = Object.keys(devDependencies).find((name) => name.startsWith('@modelcontextprotocol/'));
const launcher = join(here, 'node_modules', client, 'clients', 'launcher', 'build', 'index.js');
if (!existsSync(node) || !existsSync(launcher)) {
  console.error(`the pinned MCP client is not installed in ${here}: run scripts/install-deps.sh`);
  process.exit(1);
}
const DEADLINE_MS = 60_000;

const work = realpathSync(mkdtempSync(join(tmpdir(), 'kiv-mcp-portability-')));
process.on('exit', () => rmSync(work, { recursive: true, force: true }));
const project = join(work, 'project');
mkdirSync(project);
execFileSync(fixture, [project, '01J0000000000000000000INSP']);

// One run of the check; resolves with its status (null when the deadline stopped it) and its output.
function strictList(mode) {
  return new Promise((resolve) => {
    // Its standard input is closed, so that nothing waits on it; its own process group ends with it.
    const child = spawn(node, [launcher, '--cli', '-e', `KIV_MCP_TOOL_EXPOSURE_MODE=${mode}`, binary,
                               '--project', project, '--method', 'tools/list', '--strict'],
                        { stdio: ['ignore', 'pipe', 'pipe'], detached: true,
                          env: { ...process.env, KIV_MCP_TOOL_EXPOSURE_MODE: mode } });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    let late = false;
    const timer = setTimeout(() => {
      late = true;
      try { process.kill(-child.pid, 'SIGKILL'); } catch { /* already gone */ }
    }, DEADLINE_MS);
    child.on('close', (status) => {
      clearTimeout(timer);
      resolve({ status: late ? null : status, stdout, stderr });
    });
  });
}

let failed = 0;
for (const [mode, count] of [['grouped', 8], ['flat', 32]]) {
  const { status, stdout, stderr } = await strictList(mode);
  const problems = [];
  if (status === null) problems.push(`did not end within ${DEADLINE_MS / 1000} s`);
  else if (status !== 0) problems.push(`exited with status ${status}`);
  const errors = stderr.split('\n').filter((line) => line.startsWith('Error'));
  if (errors.length) problems.push(`${errors.length} portability errors`);
  const summary = stderr.split('\n').find((line) => /^\d+ errors?, \d+ warnings?/.test(line));
  if (summary && !summary.startsWith('0 errors')) problems.push(summary);
  let listed = 0;
  try {
    listed = JSON.parse(stdout).tools.length;
  } catch {
    problems.push('printed no tools/list answer');
  }
  if (status === 0 && listed !== count) problems.push(`listed ${listed} tools, not ${count}`);
  if (problems.length) {
    failed += 1;
    console.log(`not ok - ${mode}: ${problems.join('; ')}\n${stderr.slice(-4000)}`);
  } else {
    console.log(`ok - ${mode}: ${listed} tools; ${summary ?? '0 errors, 0 warnings'}`);
  }
}
process.exit(failed ? 1 : 0);
