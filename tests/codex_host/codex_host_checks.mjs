// The Codex CLI as the host of kiv's hooks, against a canned model: the pinned
// `@openai/codex` of this folder runs `codex app-server` over stdio with a
// scratch CODEX_HOME in which the test project is trusted. It must list the six
// hooks `kiv client install` wrote with no warning or error, take their approval
// as its /hooks writes it, and run them in a real thread whose model provider is
// a loopback Responses endpoint streaming one canned reply: a turn completes
// (Stop), a turn held open is interrupted (Interrupt), a compaction completes
// (PreCompact, PostCompact), the server's end ends the thread (SessionEnd), and
// the thread resumed by another server starts with a context of more than 2,500
// tokens that arrives whole. Every answer the installed hook command prints,
// for every event and variant of event Codex sends it, is validated against the
// schemas this Codex binary embeds, read from the binary here.
// Usage: node codex_host_checks.mjs KIV KIV_TOKEN_COUNT
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import readline from 'node:readline';
import { after, before, test } from 'node:test';
import Ajv from 'ajv';

const [kiv, tokenCount] = process.argv.slice(2);
if (!kiv || !tokenCount) {
  console.error('usage: node codex_host_checks.mjs KIV KIV_TOKEN_COUNT');
  process.exit(2);
}

// The native binary the npm package ships for this machine.
function codexBinary() {
  const triples = { x64: ['x86_64-unknown-linux-musl', 'linux-x64'], arm64: ['aarch64-unknown-linux-musl', 'linux-arm64'] };
  const [triple, suffix] = triples[process.arch] ?? [];
  assert.ok(process.platform === 'linux' && triple, `no Codex binary for ${process.platform} ${process.arch}`);
  const require = createRequire(import.meta.url);
  let manifest;
  try {
    manifest = require.resolve(`@openai/codex-${suffix}/package.json`);
  } catch {
    throw new Error('@openai/codex is not installed in tests/codex_host: run scripts/install-deps.sh');
  }
  return join(dirname(manifest), 'vendor', triple, 'bin', 'codex');
}

// The JSON Schemas compiled into the binary, by title: each is a draft-07 document
// beginning with its "$schema" member, stored as text.
function embeddedSchemas(binary) {
  const bytes = readFileSync(binary);
  const marker = Buffer.from('"$schema": "http://json-schema.org/draft-07/schema#"');
  const schemas = new Map();
  for (let at = bytes.indexOf(marker); at >= 0; at = bytes.indexOf(marker, at + marker.length)) {
    const start = bytes.lastIndexOf(0x7b, at);
    let depth = 0;
    let inString = false;
    let escaped = false;
    let end = -1;
    for (let i = start; i < bytes.length && end < 0; i++) {
      const c = bytes[i];
      if (inString) {
        if (escaped) escaped = false;
        else if (c === 0x5c) escaped = true;
        else if (c === 0x22) inString = false;
      } else if (c === 0x22) inString = true;
      else if (c === 0x7b) depth++;
      else if (c === 0x7d && --depth === 0) end = i + 1;
    }
    let schema;
    try {
      schema = JSON.parse(bytes.subarray(start, end).toString('utf8'));
    } catch {
      continue;
    }
    if (typeof schema.title === 'string') schemas.set(schema.title, schema);
  }
  return schemas;
}

// A minimal JSON-RPC client of `codex app-server` over stdio.
class AppServer {
  constructor(binary, env, cwd) {
    this.child = spawn(binary, ['app-server'], { env, cwd, stdio: ['pipe', 'pipe', 'pipe'] });
    this.stderr = '';
    this.child.stderr.on('data', (d) => { this.stderr += d; });
    this.nextId = 0;
    this.pending = new Map();
    this.notifications = [];
    this.watchers = [];
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      const message = JSON.parse(line);
      if (message.id !== undefined && this.pending.has(message.id)) {
        this.pending.get(message.id)(message);
        this.pending.delete(message.id);
      } else if (message.method) {
        this.notifications.push(message);
        for (const watch of [...this.watchers]) watch(message);
      }
    });
    this.exited = new Promise((resolve) => this.child.on('exit', resolve));
  }
  async call(method, params) {
    const id = ++this.nextId;
    const answer = new Promise((resolve) => this.pending.set(id, resolve));
    this.child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id, method, params }) + '\n');
    const message = await withTimeout(answer, `${method} answered`);
    assert.equal(message.error, undefined, `${method}: ${JSON.stringify(message.error)}`);
    return message.result;
  }
  notify(method) {
    this.child.stdin.write(JSON.stringify({ jsonrpc: '2.0', method }) + '\n');
  }
  // The first notification, seen or still to come, for which `match` holds.
  waitFor(match, what) {
    const seen = this.notifications.find(match);
    if (seen) return Promise.resolve(seen);
    return withTimeout(new Promise((resolve) => {
      const watch = (message) => {
        if (!match(message)) return;
        this.watchers.splice(this.watchers.indexOf(watch), 1);
        resolve(message);
      };
      this.watchers.push(watch);
    }), what);
  }
  // Ending its input ends the server, which runs the SessionEnd hooks first.
  async close() {
    this.child.stdin.end();
    try {
      await withTimeout(this.exited, 'the app-server exited', 10000);
    } catch {
      this.child.kill('SIGKILL');
    }
  }
}

// `promise`, or a failure naming `what` after `ms`; the timer never outlives it.
async function withTimeout(promise, what, ms = 30000) {
  let timer;
  const expired = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out waiting until ${what}`)), ms);
  });
  try {
    return await Promise.race([promise, expired]);
  } finally {
    clearTimeout(timer);
  }
}

// The kebab-case name Codex gives an event's schemas.
const schemaName = (event) => event.replace(/[A-Z]/g, (c, i) => (i ? '-' : '') + c.toLowerCase());
// The camel-case name the app-server lists it under.
const listedName = (event) => event[0].toLowerCase() + event.slice(1);

const INSTALLED = { SessionStart: 15, PreCompact: 15, PostCompact: 15, Stop: 15, SessionEnd: 3, Interrupt: 3 };
const CHECKPOINT_EVENTS = ['PreCompact', 'Stop', 'SessionEnd', 'Interrupt'];

const work = realpathSync(mkdtempSync(join(tmpdir(), 'kiv-codex-host-')));
const root = join(work, 'project');
const codexHome = join(work, 'codex-home');
const home = join(work, 'home');
const codex = codexBinary();
const ajv = new Ajv({ strict: false, allErrors: true });
// The environment of every Codex and hook run: none of the caller's Codex or OpenAI settings or keys.
const env = {
  ...Object.fromEntries(Object.entries(process.env).filter(([name]) => !/^(CODEX|OPENAI)_/.test(name))),
  CODEX_HOME: codexHome,
  HOME: home,
};
let schemas;
let hooksFile;
let server;
let model;
const held = new Set();
let replies = 0;
const WAIT = 'kiv-test: wait for the interrupt';
const REPLY = 'Done: nothing to change.';

// Validates `value` against the embedded schema of that title.
function conforms(title, value) {
  const schema = schemas.get(title);
  assert.ok(schema, `the Codex binary embeds no schema ${title}`);
  const validate = ajv.getSchema(title) ?? (ajv.addSchema(schema, title), ajv.getSchema(title));
  assert.ok(validate(value), `${title}: ${JSON.stringify(value)}: ${ajv.errorsText(validate.errors)}`);
}

// Every event Codex can send for this input schema: one with each required member
// filled, then one per further value of each member that takes a closed set of values.
function eventsOf(schema, fill) {
  const values = (name, property) => {
    const resolved = property.$ref ? schema.definitions[property.$ref.split('/').pop()] : property;
    if ('const' in resolved) return [resolved.const];
    if (resolved.enum) return resolved.enum;
    const types = [resolved.type].flat();
    if (name in fill) return [fill[name]];
    if (types.includes('boolean')) return [false, true];
    if (types.includes('null')) return [null];
    if (types.includes('string')) return [`codex-${name}`];
    throw new Error(`no value for ${name} of ${schema.title}`);
  };
  const choices = Object.fromEntries(schema.required.map((name) => [name, values(name, schema.properties[name])]));
  const base = Object.fromEntries(Object.entries(choices).map(([name, list]) => [name, list[0]]));
  const events = [base];
  for (const [name, list] of Object.entries(choices))
    for (const value of list.slice(1)) events.push({ ...base, [name]: value });
  return events;
}

// Runs the installed handler of `event` as Codex does, with `input` on standard input: its answer.
function deliver(event, input) {
  const entry = hooksFile.hooks[event].flatMap((group) => group.hooks).find((h) => h.command.includes(' client hook '));
  const run = spawnSync('/bin/sh', ['-c', entry.command], { cwd: root, input: JSON.stringify(input), encoding: 'utf8', env });
  assert.equal(run.status, 0, `${event} ${JSON.stringify(input)}: ${run.stderr}`);
  return JSON.parse(run.stdout);
}

before(async () => {
  mkdirSync(root);
  mkdirSync(codexHome);
  mkdirSync(home);
  execFileSync('git', ['init', '-q'], { cwd: root });
  writeFileSync(join(root, 'PLAN.md'), '# Design\n\nDraw it.\n\n# Build\n\nMake it.\n');
  execFileSync(kiv, ['--project', root, 'init', '--accept'], { stdio: 'ignore' });
  execFileSync(kiv, ['--project', root, 'client', 'install', '--client', 'codex', '--work', 'INTAKE-001', '--accept'],
               { stdio: 'ignore' });
  hooksFile = JSON.parse(readFileSync(join(root, '.codex', 'hooks.json'), 'utf8'));
  schemas = embeddedSchemas(codex);

  // The model provider: a loopback Responses endpoint that streams one canned reply to each
  // request, except to a prompt that asks it to wait, which it holds open until the turn is interrupted.
  model = http.createServer((request, response) => {
    let body = '';
    request.on('data', (d) => { body += d; });
    request.on('end', () => {
      if (request.method !== 'POST' || !request.url.endsWith('/responses')) {
        response.writeHead(404).end();
        return;
      }
      // Only the turn that asks to wait: a later request carries that prompt in its history.
      const input = JSON.parse(body).input ?? [];
      if (JSON.stringify(input.at(-1) ?? null).includes(WAIT)) {
        held.add(response);
        response.on('close', () => held.delete(response));
        return;
      }
      response.writeHead(200, { 'content-type': 'text/event-stream' });
      const id = `resp_${++replies}`;
      const send = (type, rest) => response.write(`event: ${type}\ndata: ${JSON.stringify({ type, ...rest })}\n\n`);
      send('response.created', { response: { id } });
      send('response.output_item.done', { output_index: 0, item: {
        type: 'message', role: 'assistant', id: `msg_${replies}`,
        content: [{ type: 'output_text', text: REPLY }] } });
      send('response.completed', { response: { id, usage: {
        input_tokens: 100, input_tokens_details: null, output_tokens: 5, output_tokens_details: null,
        total_tokens: 105 } } });
      response.end();
    });
  });
  await new Promise((resolve) => model.listen(0, '127.0.0.1', resolve));
  // Nothing beyond this machine: no update check, no plugin or app catalogue.
  writeFileSync(join(codexHome, 'config.toml'), [
    'check_for_update_on_startup = false',
    'model = "kiv-test-model"',
    'model_provider = "canned"',
    '',
    '[model_providers.canned]',
    'name = "canned"',
    `base_url = "http://127.0.0.1:${model.address().port}/v1"`,
    'wire_api = "responses"',
    'request_max_retries = 0',
    'stream_max_retries = 0',
    '',
    '[features]',
    'plugins = false',
    'remote_plugin = false',
    'plugin_sharing = false',
    'apps = false',
    'in_app_updates = false',
    'tool_suggest = false',
    '',
    `[projects.${JSON.stringify(root)}]`,
    'trust_level = "trusted"',
    ''].join('\n'));
  server = new AppServer(codex, env, root);
  await server.call('initialize', { clientInfo: { name: 'kiv-codex-host-checks', version: '1' } });
  server.notify('initialized');
});

after(async () => {
  if (server) await server.close();
  for (const response of held) response.destroy();
  if (model) model.close();
  rmSync(work, { recursive: true, force: true });
});

// The kiv hooks of the project as the app-server lists them.
async function listedHooks() {
  const listed = await server.call('hooks/list', { cwds: [root] });
  assert.equal(listed.data.length, 1);
  const [entry] = listed.data;
  assert.deepEqual(entry.warnings, []);
  assert.deepEqual(entry.errors, []);
  return entry.hooks.filter((h) => h.source === 'project');
}

test('hooks/list takes the six installed hooks without a warning, and their approval as /hooks writes it', async () => {
  const hooks = await listedHooks();
  assert.deepEqual(hooks.map((h) => h.eventName).sort(), Object.keys(INSTALLED).map(listedName).sort());
  for (const [event, timeout] of Object.entries(INSTALLED)) {
    const hook = hooks.find((h) => h.eventName === listedName(event));
    assert.equal(hook.handlerType, 'command');
    assert.equal(hook.command, hooksFile.hooks[event][0].hooks[0].command);
    assert.equal(hook.timeoutSec, timeout, event);
    assert.equal(hook.statusMessage, 'KIV work continuity');
    assert.equal(hook.sourcePath, join(root, '.codex', 'hooks.json'));
    assert.equal(hook.additionalContextLimit, event === 'SessionStart' ? 10000 : null, event);
    assert.equal(hook.enabled, true);
    assert.equal(hook.trustStatus, 'untrusted', event);
  }
  const state = Object.fromEntries(hooks.map((h) => [h.key, { trusted_hash: h.currentHash }]));
  await server.call('config/batchWrite', { edits: [{ keyPath: 'hooks.state', value: state, mergeStrategy: 'upsert' }],
                                           reloadUserConfig: true });
  assert.deepEqual((await listedHooks()).map((h) => h.trustStatus), hooks.map(() => 'trusted'));
});

test('a thread runs the approved hooks through a turn, an interrupt and a compaction, and Codex accepts each answer',
     async () => {
  const started = await server.call('thread/start', { cwd: root });
  const threadId = started.thread.id;
  const completed = (event) => server.waitFor(
    (m) => m.method === 'hook/completed' && m.params.threadId === threadId && m.params.run.eventName === event,
    `the ${event} hook completed`);
  const turnEnded = (turnId) => server.waitFor(
    (m) => m.method === 'turn/completed' && m.params.threadId === threadId && m.params.turn.id === turnId,
    `turn ${turnId} completed`);
  const turn = await server.call('turn/start', { threadId, input: [{ type: 'text', text: 'hello' }] });
  const sessionStart = (await completed('sessionStart')).params.run;
  assert.equal(sessionStart.status, 'completed', JSON.stringify(sessionStart.entries));
  const context = sessionStart.entries.find((e) => e.kind === 'context');
  assert.ok(context && context.text.startsWith('KIV L0 Bootstrap'), JSON.stringify(sessionStart.entries));
  assert.ok(!context.text.includes('Warning: truncated output'));

  // The model's one streamed reply ends the turn, and the Stop hook saves its checkpoint.
  const answered = (await turnEnded(turn.turn.id)).params.turn;
  assert.equal(answered.status, 'completed', JSON.stringify(answered));
  const stop = (await completed('stop')).params.run;
  assert.equal(stop.status, 'completed', JSON.stringify(stop.entries));

  // A turn the model holds open is interrupted.
  const waiting = await server.call('turn/start', { threadId, input: [{ type: 'text', text: WAIT }] });
  await withTimeout(new Promise((resolve) => {
    const poll = setInterval(() => { if (held.size) resolve(clearInterval(poll)); }, 20);
  }), 'the model holds the second turn');
  await server.call('turn/interrupt', { threadId, turnId: waiting.turn.id });
  const interrupt = (await completed('interrupt')).params.run;
  assert.equal(interrupt.status, 'completed', JSON.stringify(interrupt.entries));
  assert.deepEqual(interrupt.entries, []);

  // Progress long enough that the context after the compaction, which carries it, passes 2,500 tokens.
  const loops = Array.from({ length: 60 }, (_, i) =>
    `Loop ${i}: reconcile parser branch ${i * 7} with fixture set ${i * 13}, rerun suite ${i}, compare its report `
    + `with the last green run of ${i * 3} cases, and record each drifted field with its owner before moving on.`);
  execFileSync(kiv, ['--project', root, 'client', 'progress', '--client', 'codex', '--external-session',
                     started.thread.sessionId, '--next-action', 'Finish the compaction checks',
                     ...loops.flatMap((loop) => ['--open-loop', loop])], { stdio: 'pipe' });

  // The compaction asks the model for its summary; both of its hooks run.
  await server.call('thread/compact/start', { threadId });
  const preCompact = (await completed('preCompact')).params.run;
  assert.equal(preCompact.status, 'completed', JSON.stringify(preCompact.entries));
  const postCompact = (await completed('postCompact')).params.run;
  assert.equal(postCompact.status, 'completed', JSON.stringify(postCompact.entries));

  // What the install's next action tells the user to check: the conversation is bound.
  const shown = JSON.parse(execFileSync(kiv, ['--project', root, 'client', 'show', '--client', 'codex',
                                              '--external-session', started.thread.sessionId], { encoding: 'utf8' }));
  assert.equal(shown.binding.last_hook_event, 'PostCompact');
  const failed = server.notifications.filter((m) => m.method === 'hook/completed' && m.params.run.status !== 'completed');
  assert.deepEqual(failed.map((m) => m.params.run), []);

  // Shutting the server down ends the thread: its SessionEnd hook saves the last checkpoint.
  await server.close();
  const ended = JSON.parse(execFileSync(kiv, ['--project', root, 'client', 'show', '--client', 'codex',
                                              '--external-session', started.thread.sessionId], { encoding: 'utf8' }));
  assert.equal(ended.binding.last_hook_event, 'SessionEnd');

  // Resumed by another server, the thread starts again with the context its last checkpoint carries.
  server = new AppServer(codex, env, root);
  await server.call('initialize', { clientInfo: { name: 'kiv-codex-host-checks', version: '1' } });
  server.notify('initialized');
  await server.call('thread/resume', { threadId });
  await server.call('turn/start', { threadId, input: [{ type: 'text', text: 'hello again' }] });
  const resumed = (await completed('sessionStart')).params.run;
  assert.equal(resumed.status, 'completed', JSON.stringify(resumed.entries));
  const carried = resumed.entries.find((e) => e.kind === 'context');
  assert.ok(carried && carried.text.startsWith('KIV L0 Bootstrap'), JSON.stringify(resumed.entries));
  // It arrives whole: every open loop, no truncation, and more than 2,500 tokens by kiv's own count.
  assert.ok(!carried.text.includes('Warning: truncated output'));
  for (const loop of loops) assert.ok(carried.text.includes(`Open loop: ${loop}\n`), loop);
  const counted = join(work, 'context.txt');
  writeFileSync(counted, carried.text);
  const tokens = Number(execFileSync(tokenCount, [counted], { encoding: 'utf8' }).split('\t')[0]);
  assert.ok(tokens > 2500, `the resumed context is ${tokens} tokens`);
});

test('every answer the hook command prints conforms to the schema the installed Codex holds it to', () => {
  const sessionId = randomUUID();
  const fill = { session_id: sessionId, cwd: root, turn_id: randomUUID(), model: 'kiv-test-model' };
  const eventsFor = (event) => {
    const events = eventsOf(schemas.get(`${schemaName(event)}.command.input`) ?? assert.fail(`no input schema of ${event}`),
                            fill);
    for (const input of events) conforms(`${schemaName(event)}.command.input`, input);
    return events;
  };
  const check = (event, answer) => {
    const title = `${schemaName(event)}.command.output`;
    // Codex reads no answer of an event it has no output schema for (SessionEnd in 0.169.0).
    if (schemas.has(title)) conforms(title, answer);
    else assert.equal(typeof answer, 'object');
  };
  let outputs = 0;
  for (const event of Object.keys(INSTALLED)) outputs += schemas.has(`${schemaName(event)}.command.output`) ? 1 : 0;
  assert.ok(outputs >= 5, `only ${outputs} output schemas found in ${codex}`);

  // A conversation that never started: checkpoints answer without saving anything.
  const unbound = { ...fill, session_id: randomUUID() };
  for (const event of CHECKPOINT_EVENTS) {
    for (const input of eventsFor(event)) {
      const answer = deliver(event, { ...input, session_id: unbound.session_id });
      check(event, answer);
      assert.deepEqual(answer, event === 'Interrupt' ? {} : { continue: true });
    }
  }
  const shown = JSON.parse(execFileSync(kiv, ['--project', root, 'client', 'show', '--client', 'codex',
                                              '--external-session', unbound.session_id], { encoding: 'utf8' }));
  assert.equal(shown.binding, null);

  // A conversation from its start through compactions, stops and interrupts to its end.
  for (const event of ['SessionStart', 'PreCompact', 'PostCompact', 'Stop', 'Interrupt', 'SessionEnd']) {
    for (const input of eventsFor(event)) {
      const answer = deliver(event, input);
      check(event, answer);
      if (event === 'SessionStart') {
        assert.equal(answer.hookSpecificOutput.hookEventName, 'SessionStart');
        assert.ok(answer.hookSpecificOutput.additionalContext.startsWith('KIV L0 Bootstrap'));
      }
    }
  }
});
