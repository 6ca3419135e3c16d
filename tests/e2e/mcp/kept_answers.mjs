// The answers of `kiv_project_status` and `kiv_work_ready` that a long-running `kiv-mcp` keeps between
// calls: after each change of what they were computed on (a `kiv` write; a source edited by hand, one
// edited to the same size and times, one renamed; the manifest; a reindex; the verification report of
// completed work, which a status asked for a source SHA reads from disk, rewritten or removed; a store put
// back from a backup
// and moved on to the same revision by other writes; a claim's expiry) the long-running server answers
// every view exactly as a server started afresh does, and a call repeated with nothing changed answers
// the same again.
// Usage: node kept_answers.mjs KIV KIV_MCP
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, renameSync, rmSync, statSync, utimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { demoProject, tempDir } from './server_support.mjs';

const [kiv, kivMcp] = process.argv.slice(2);
if (!kiv || !kivMcp) {
  console.error('usage: node kept_answers.mjs KIV KIV_MCP');
  process.exit(2);
}

const run = promisify(execFile);
const project = join(tempDir('kept-answers'), 'project');
demoProject(project);
const ledger = join(project, 'work.yaml');
const manifest = join(project, '.kiv', 'project.toml');

async function kivOk(args) {
  try {
    const { stdout } = await run(kiv, ['--project', project, ...args], { maxBuffer: 1 << 24, timeout: 30000 });
    return stdout;
  } catch (e) {
    assert.fail(`kiv ${args.join(' ')} exited ${e.code}: ${e.stderr}`);
  }
}
const revision = async () => JSON.parse(await kivOk(['--json', 'status'])).project_revision;
const note = async (summary) =>
  kivOk(['event', 'append', '--type', 'agent.note', '--summary', summary, '--expected-revision',
         String(await revision())]);
const reindex = () => kivOk(['source', 'reindex']);

async function connect() {
  const transport = new StdioClientTransport({ command: kivMcp, args: ['--project', project], stderr: 'ignore' });
  const client = new Client({ name: 'kiv-kept-answers', version: '1.0.0' });
  await client.connect(transport);
  return client;
}

const sha = 'b'.repeat(40);
const reads = [
  ['kiv_project_status', {}], ['kiv_project_status', { view: 'summary', source_sha: sha }], ['kiv_project_status', { view: 'full' }], ['kiv_project_status', { view: 'summary' }],
  ['kiv_project_status', { view: 'summary', work: ['A-2'] }], ['kiv_work_ready', {}], ['kiv_work_ready', { limit: 1 }],
];

async function answers(client) {
  const out = [];
  for (const [name, args] of reads) {
    const result = await client.callTool({ name, arguments: args });
    out.push(`${name} ${JSON.stringify(args)}: ${JSON.stringify(result)}`);
  }
  return out;
}

// The long-running server answers as a fresh one, and again the same.
async function sameAsFresh(server, when) {
  const kept = await answers(server);
  const fresh = await connect();
  try {
    assert.deepEqual(kept, await answers(fresh), `${when}: the long-running server answers otherwise`);
  } finally {
    await fresh.close();
  }
  assert.deepEqual(await answers(server), kept, `${when}: a repeated call answers otherwise`);
  return kept;
}

const server = await connect();
try {
  await kivOk(['--json', 'status']);
  const baseline = await sameAsFresh(server, 'at start');

  await note('one note');
  await sameAsFresh(server, 'after a write');

  // Completed work and its verification report, read from disk only by the status asked for the SHA.
  writeFileSync(ledger, readFileSync(ledger, 'utf8') +
                '  A-3: {title: Three, status: completed, goals: [G-1], acceptance: [Works]}\n');
  await reindex();
  const verifiedAt = Date.now() - 1000;
  const reportText = JSON.stringify({
    version: 1, work_item: 'A-3', source_sha: sha, command: 'make test', scope: ['src'], verified_at: verifiedAt,
    checks: [{ name: 'unit', passed: true, details: 'all pass', criteria: ['Works'] }],
  });
  const report = join(project, 'reports', 'a3.json');
  mkdirSync(join(project, 'reports'));
  writeFileSync(report, reportText);
  const evidence = join(project, 'evidence.json');
  writeFileSync(evidence, JSON.stringify({
    external_key: 'E-3', work_item_key: 'A-3', evidence_type: 'verification_report', level: 'locally_verified',
    summary: 'Report of A-3', locator: 'reports/a3.json', sha256: createHash('sha256').update(reportText).digest('hex'),
    source_sha: sha, command: 'make test', scope: ['src'], verified_at: verifiedAt,
  }));
  await kivOk(['evidence', 'add', '--input', evidence, '--expected-revision', String(await revision())]);
  const verified = await sameAsFresh(server, 'with the report recorded');
  {
    const { atime, mtime } = statSync(report);
    writeFileSync(report, reportText.replace('all pass', 'all fail'));
    utimesSync(report, atime, mtime);
  }
  const rewritten = await sameAsFresh(server, 'after the report was rewritten to the same size and times');
  assert.notDeepEqual(rewritten[1], verified[1]);
  rmSync(report);
  await sameAsFresh(server, 'after the report was removed');

  const text = readFileSync(ledger, 'utf8');
  writeFileSync(ledger, text.replace('title: Two', 'title: Second'));
  const edited = await sameAsFresh(server, 'after a hand edit');
  assert.ok(edited.every((answer) => answer.includes('"isError":true')), edited[0].slice(0, 300));
  await reindex();
  const reindexed = await sameAsFresh(server, 'after the reindex');
  assert.ok(reindexed[5].includes('Second'), reindexed[5].slice(0, 300));

  // The same size and modification time: the change time still moved.
  const { atime, mtime } = statSync(ledger);
  writeFileSync(ledger, readFileSync(ledger, 'utf8').replace('title: Second', 'title: Sec0nd'));
  utimesSync(ledger, atime, mtime);
  await sameAsFresh(server, 'after an edit of the same size and times');
  await reindex();
  await sameAsFresh(server, 'after its reindex');

  renameSync(ledger, `${ledger}.moved`);
  await sameAsFresh(server, 'with the source renamed');
  renameSync(`${ledger}.moved`, ledger);
  await sameAsFresh(server, 'with the source back');

  writeFileSync(manifest, readFileSync(manifest, 'utf8').replace('context_profile = "minimal"\n', ''));
  await sameAsFresh(server, 'after a manifest edit');
  await reindex();
  await sameAsFresh(server, 'after its reindex');

  // Put back, then moved on to the revision the server last saw by other writes.
  const backup = join(project, 'bk');
  await kivOk(['runtime', 'backup', '--output', backup]);
  const atBackup = await revision();
  await note('first history');
  const first = await sameAsFresh(server, 'in the first history');
  const preview = JSON.parse(await kivOk(['runtime', 'restore-preview', '--backup', backup]));
  await kivOk(['runtime', 'restore', '--backup', backup, '--expected-preview', preview.fingerprint, '--offline']);
  await kivOk(['--json', 'session', 'start', '--agent', 'b', '--provider', 'p', '--model', 'm', '--work', 'A-2',
               '--claim', '--expected-revision', String(atBackup)]);
  assert.equal(await revision(), atBackup + 1);
  const second = await sameAsFresh(server, 'in the second history');
  assert.notDeepEqual(second, first);

  // A claim that expires: once its time has passed, the long-running server judges it as a fresh one.
  await kivOk(['--json', 'session', 'start', '--agent', 'c', '--provider', 'p', '--model', 'm', '--work', 'A-1',
               '--claim', '--ttl-ms', '1500', '--expected-revision', String(await revision())]);
  const expires = Date.now() + 1500;
  await answers(server);
  while (Date.now() <= expires + 50) await new Promise((done) => setTimeout(done, 100));
  const expired = await sameAsFresh(server, 'after the claim expired');
  assert.notDeepEqual(baseline, expired);
} finally {
  await server.close();
}
console.log('kept answers answer as fresh ones');
