// Shared pieces of the HTTP checks: brisel-mcp --http as a process, the SDK clients on its URL, and
// the checks every client runs (list, every tool, an error, progress, a dropped request, two clients).
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import assert from 'node:assert/strict';
import { performance } from 'node:perf_hooks';
import { command, stopSignal, tmpEnv } from './harness.mjs';

export const TOOL_NAMES = ['capture_status', 'close_capture', 'export_report', 'export_waveform_image', 'list_devices',
  'open_capture', 'query_transactions', 'start_capture', 'stop_capture', 'wait_for_capture'];

/**
 * Starts `brisel-mcp --http` on a free loopback port and resolves with its URL, read from the one
 * "listening on" line it writes to standard error. `env` is added to the process environment.
 */
export function startHttpServer({ mcp, library, dir, args = [], env = {}, address = '127.0.0.1:0' }) {
  return new Promise((resolve, reject) => {
    const child = spawn(...command(mcp, ['--library', library, '--http', address, ...args]), {
      env: { ...process.env, ...tmpEnv(dir), ...env },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    const exited = new Promise((done) => child.once('exit', (code, signal) => done({ code, signal })));
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error('brisel-mcp --http did not say where it listens'));
    }, 30000);
    let listening = false;
    createInterface({ input: child.stderr }).on('line', (line) => {
      const match = !listening && /^brisel-mcp: listening on (https?:\/\/\S+)$/.exec(line);
      if (!match) {
        process.stderr.write(`brisel-mcp: ${line}\n`);
        return;
      }
      listening = true;
      clearTimeout(timer);
      resolve({
        url: new URL(match[1]),
        pid: child.pid,
        /** Ends the server as its user would (SIGTERM; Ctrl+C on Windows) and resolves with how it exited. */
        stop: async () => {
          if (child.exitCode === null && child.signalCode === null) child.kill(stopSignal);
          return exited;
        },
      });
    });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      if (!listening) reject(new Error(`brisel-mcp --http exited (${code ?? signal}) before listening`));
    });
  });
}

/** Request headers carrying the bearer token, when there is one. */
export const authHeaders = (token) => (token ? { Authorization: `Bearer ${token}` } : {});

/**
 * A fetch that remembers the abort controller of each POST by the JSON-RPC method and tool it
 * carries, so a test can drop one request's connection the way a client that gives up does.
 */
export function droppableFetch() {
  const inFlight = new Map();
  const fetchWithDrop = (url, init = {}) => {
    const controller = new AbortController();
    let key;
    try {
      const body = JSON.parse(init.body);
      key = body.params?.name ?? body.method;
    } catch {
      key = undefined;
    }
    if (key) inFlight.set(key, controller);
    const signals = [controller.signal, init.signal].filter(Boolean);
    return fetch(url, { ...init, signal: AbortSignal.any(signals) });
  };
  return { fetch: fetchWithDrop, drop: (key) => inFlight.get(key)?.abort(new Error('dropped by the test')) };
}

/** A JSON Schema checker for the listed tools: every schema compiles strictly under draft 2020-12. */
export async function schemaValidators(tools) {
  const { default: Ajv2020 } = await import('ajv/dist/2020.js');
  const ajv = new Ajv2020({ strict: true, allowUnionTypes: true });
  for (const format of ['uint', 'uint32', 'uint64', 'double']) ajv.addFormat(format, { type: 'number', validate: () => true });
  assert.deepEqual(tools.map((t) => t.name), TOOL_NAMES);
  const validators = {};
  for (const tool of tools) {
    assert.equal(tool.inputSchema.type, 'object', tool.name);
    ajv.compile(tool.inputSchema);
    validators[tool.name] = ajv.compile(tool.outputSchema);
  }
  return validators;
}

/**
 * Lists, then calls every tool once against analyser-sim (a 1200-row capture at `capture`), with
 * progress on a wait that runs to its timeout. `callTool(name, args, options)` hides how each SDK
 * spells a call; `options.onprogress` receives progress.
 */
export async function callEveryTool({ listTools, callTool, dir, capture, tag }) {
  const validators = await schemaValidators((await listTools()).tools);
  const called = new Set();
  const call = async (name, args = {}, options = undefined) => {
    const result = await callTool(name, args, options);
    assert.equal(result.isError, false, name);
    assert.ok(validators[name](result.structuredContent), `${name}: ${JSON.stringify(validators[name].errors)}`);
    assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
    called.add(name);
    return result.structuredContent;
  };
  assert.equal((await call('list_devices')).devices.length, 1);
  assert.equal((await call('open_capture', { path: capture })).detail, `opened ${capture}`);
  await call('capture_status');
  const page = await call('query_transactions', { limit: 500, filters: [{ column: null, contains: '' }] });
  assert.equal(page.rows.length, 500);
  const report = join(dir, `report-${tag}.csv`);
  assert.deepEqual(await call('export_report', { path: report }), { path: report, rows: 1200, source: 'la' });
  await call('export_waveform_image', { path: join(dir, `shot-${tag}.png`) });

  // The stand-in never triggers, so the wait runs to its own timeout, reporting progress over SSE.
  await call('start_capture');
  const progress = [];
  const waited = await call('wait_for_capture', { timeout_seconds: 2 }, { onprogress: (p) => progress.push(p) });
  assert.equal(waited.settled, false);
  assert.ok(progress.length > 0, 'progress arrived over the event stream');
  assert.ok(progress.every((p, i) => i === 0 || p.progress > progress[i - 1].progress), JSON.stringify(progress));
  await call('stop_capture');
  await call('close_capture', { scope: 'all' });
  assert.deepEqual([...called].sort(), TOOL_NAMES);
}

/**
 * A request dropped while it holds the engine frees it: a ten-minute wait is started, its
 * connection is closed at its first progress step (`drop`), and the next call is answered well
 * before the wait would have ended. `timeout` bounds that next call generously.
 */
export async function dropFreesEngine({ callTool, drop }) {
  await callTool('start_capture', {});
  let dropped;
  const firstProgress = new Promise((resolve) => (dropped = resolve));
  const wait = callTool('wait_for_capture', { timeout_seconds: 600 }, {
    onprogress: () => {
      drop();
      dropped();
    },
    timeout: 900000,
  });
  // The v1 client leaves a request whose stream broke pending until it closes; nothing to await.
  wait.catch(() => {});
  await firstProgress;
  const status = await callTool('capture_status', {}, { timeout: 30000 });
  assert.equal(status.structuredContent.state, 'Wait For Trigger');
  await callTool('stop_capture', {});
}

/**
 * Two clients at once on the one instrument: while the first holds the engine in a wait, the
 * second's call queues behind it and both are answered. Which answer the clients see first is up
 * to them, so the queueing shows as a lower bound: the second call cannot be answered before the
 * first's wait has run its course on the server (a few hundred milliseconds allowed for where the
 * server ends a wait between its polls).
 */
export async function twoClientsSerialised({ first, second }) {
  const WAIT_SECONDS = 3;
  await first('start_capture', {});
  let holding;
  const engineHeld = new Promise((resolve) => (holding = resolve));
  const issued = performance.now();
  const wait = first('wait_for_capture', { timeout_seconds: WAIT_SECONDS }, { onprogress: () => holding() });
  await engineHeld;
  const queued = second('capture_status', {}).then((result) => ({ result, after: performance.now() - issued }));
  const [waited, status] = await Promise.all([wait, queued]);
  assert.equal(waited.structuredContent.settled, false);
  assert.equal(status.result.structuredContent.state, 'Wait For Trigger');
  assert.ok(status.after >= (WAIT_SECONDS - 0.5) * 1000, `the second call was answered ${status.after.toFixed(0)} ms into the first's wait`);
  await second('stop_capture', {});
}

/**
 * Strangers cannot evict a session in use. With the client's session just used, initialize
 * requests sent raw (as any local process may on loopback) fill the session table and are then
 * refused with 503 and Retry-After, and the client's next call is still served in its own session
 * (the SDKs do not start a new one when theirs is gone). The client's DELETE then ends its session:
 * a request under its id gets 404, and its place is free for a newcomer. The strangers' sessions
 * are ended again the same way.
 */
export async function sessionsSurviveStrangers({ url, token, callTool, sessionId, terminate }) {
  const headers = { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream', ...authHeaders(token) };
  const initialize = (id) => fetch(url, {
    method: 'POST',
    headers,
    body: JSON.stringify({ jsonrpc: '2.0', id, method: 'initialize',
      params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'stranger', version: '1' } } }),
  });
  await callTool('capture_status', {});
  const strangers = [];
  let refused = 0;
  for (let i = 0; i < 64; ++i) {
    const reply = await initialize(i);
    const text = await reply.text();
    if (reply.status === 200) {
      strangers.push(reply.headers.get('mcp-session-id'));
      continue;
    }
    assert.equal(reply.status, 503, text);
    assert.match(reply.headers.get('retry-after') ?? '', /^[1-9][0-9]*$/);
    refused += 1;
  }
  assert.ok(refused > 0, 'the session table filled up');
  const status = await callTool('capture_status', {});
  assert.equal(status.isError, false, 'the client still calls in its own session');

  const own = sessionId();
  assert.ok(own);
  await terminate();
  const gone = await fetch(url, { method: 'POST', headers: { ...headers, 'Mcp-Session-Id': own },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' }) });
  assert.equal(gone.status, 404, 'the session ended by DELETE is gone');
  const newcomer = await initialize(100);
  await newcomer.text();
  assert.equal(newcomer.status, 200, 'its place went to a newcomer');
  strangers.push(newcomer.headers.get('mcp-session-id'));
  for (const stranger of strangers) {
    const ended = await fetch(url, { method: 'DELETE', headers: { ...authHeaders(token), 'Mcp-Session-Id': stranger } });
    assert.equal(ended.status, 204);
  }
}
