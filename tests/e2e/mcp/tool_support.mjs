// Shared helpers of the kiv-mcp tool checks: a project whose ledger the store
// fixture indexed, SDK clients over stdio and HTTP, an HTTP server run for
// the length of a check, and the assertions on tool results.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { startHttp, tempDir } from './server_support.mjs';

// A project under a fresh folder with the fixture's indexed ledger (of `ready` ready items, else the fixture's).
export function ledgerProject(fixture, projectId, tag, ready) {
  const project = join(tempDir(tag), 'project');
  mkdirSync(project);
  execFileSync(fixture, [project, projectId, 'ledger', ...(ready ? [String(ready)] : [])]);
  return project;
}

// An SDK client of `kiv-mcp --project project` over stdio, and its transport (whose pid a check may kill).
export async function stdioClient(binary, project) {
  const transport = new StdioClientTransport({ command: binary, args: ['--project', project], stderr: 'ignore' });
  const client = new Client({ name: 'kiv-tools-e2e', version: '1.0.0' });
  await client.connect(transport);
  return { client, transport };
}

export async function withStdio(binary, project, fn) {
  const { client } = await stdioClient(binary, project);
  try {
    await fn(client);
  } finally {
    await client.close();
  }
}

export async function httpClient(port, token) {
  const client = new Client({ name: 'kiv-tools-e2e', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`),
                                                         { requestInit: { headers: { Authorization: `Bearer ${token}` } } }));
  return client;
}

// The HTTP mode on the registry for the length of fn(port); it must end in order.
export async function withHttpServer(binary, registry, env, fn) {
  const server = await startHttp(binary, ['--registry', registry, '--listen', '127.0.0.1:0'], env);
  let failure = null;
  try {
    await fn(server.port);
  } catch (e) {
    failure = e;
  } finally {
    server.child.kill('SIGINT');
  }
  const end = await server.exited;
  // A check that failed because the server went away is told with how the server ended.
  if (failure) {
    console.log(`server ended with status ${end.status}\n${end.stderr}`);
    throw failure;
  }
  assert.equal(end.status, 0, end.stderr);
}

export function errorResult(result, code, message) {
  assert.equal(result.isError, true, JSON.stringify(result.structuredContent));
  assert.equal(result.structuredContent.code, code);
  assert.equal(result.structuredContent.message, message);
}

export function ok(result) {
  assert.equal(result.isError, false, JSON.stringify(result.structuredContent));
  return result.structuredContent;
}

// The schema error of a call refused at admission: it names the member and what the schema takes there.
export function schemaRefusal(result, member, expected) {
  boundRefusal(result, member, expected, 'tool arguments do not match the tool schema');
}

// A bound refused at admission in the words of the tool's own rule, naming the member and what the schema
// takes there.
export function boundRefusal(result, member, expected, sentence) {
  errorResult(result, 'InvalidInput', `invalid input: ${sentence}`);
  assert.equal(result.structuredContent.details.member, member);
  if (expected !== undefined) assert.equal(result.structuredContent.details.expected, expected);
}
