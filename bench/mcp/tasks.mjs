// A query_transactions page read as a task beside the same page read by a plain call, over a bare
// pipe to `brisel-mcp --tasks` against analyser-sim (a generated 5000-row capture), for a 500-row
// page and a one-row page. The forms take turns call by call, so load changes touch them alike:
// - plain: tools/call, its answer awaited;
// - task, 2025-11-25: tools/call with `task`, and as soon as its task is answered, tasks/result;
// - plain stateless: the 2026-07-28 call without the tasks extension;
// - task, 2026-07-28: the call declaring the extension, then tasks/get at once after every answer
//   that still says working (the polls are counted; a client keeping to pollIntervalMs would wait
//   that long between them instead).
// Then the v1 SDK client: callTool beside its task stream (experimental.tasks.callToolStream),
// which asks tasks/get, waits the task's pollInterval while it is working, and then asks
// tasks/result.
// Usage: node bench/mcp/tasks.mjs [BUILD_DIR]   (needs npm ci in tests/interop;
//        ROUNDS=… and SDK_ROUNDS=… to change the counts)
import { spawn } from 'node:child_process';
import { loadavg } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { performance } from 'node:perf_hooks';
import { createInterface } from 'node:readline';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const build = resolve(process.argv[2] ?? join(root, 'build'));
process.env.BRISEL_MCP = join(build, 'bin', 'brisel-mcp');
process.env.ANALYSER_SIM = join(build, 'bin', 'analyser-sim');
process.env.BRISEL_LIBRARY_FILE = join(build, 'lib', 'libBrisel64.so');
const { paths, privateTmp, generateCapture, startSim, connect } = await import(join(root, 'tests', 'interop', 'harness.mjs'));
const { mcp, sim, library } = paths();
const ROUNDS = Number(process.env.ROUNDS ?? 100);
const SDK_ROUNDS = Number(process.env.SDK_ROUNDS ?? 10);
const WARM_UP = 5;

const percentile = (samples, p) => [...samples].sort((a, b) => a - b)[Math.min(samples.length - 1, Math.floor(samples.length * p))];

/** The server on a bare pipe; answers are matched to their requests by id. */
function barePipe(dir) {
  const child = spawn(mcp, ['--library', library, '--tasks'], { env: { ...process.env, TMPDIR: dir }, stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const waiting = new Map();
  let nextId = 1;
  lines.on('line', (line) => {
    const message = JSON.parse(line);
    if (message.id === undefined) return;  // a notification
    const done = waiting.get(message.id);
    waiting.delete(message.id);
    done?.(message);
  });
  const ask = (method, params) => new Promise((done, fail) => {
    const id = nextId++;
    waiting.set(id, (message) => (message.error ? fail(new Error(`${method}: ${JSON.stringify(message.error)}`)) : done(message.result)));
    child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id, method, params }) + '\n');
  });
  const close = () => new Promise((done) => {
    child.once('exit', done);
    child.stdin.end();
  });
  return { ask, close };
}

const envelope = (tasks) => ({
  'io.modelcontextprotocol/protocolVersion': '2026-07-28',
  'io.modelcontextprotocol/clientCapabilities': tasks ? { extensions: { 'io.modelcontextprotocol/tasks': {} } } : {},
  'io.modelcontextprotocol/clientInfo': { name: 'bench', version: '1' },
});

const check = (result) => {
  if (result.isError) throw new Error(`query_transactions failed: ${JSON.stringify(result.content)}`);
  return result;
};

/** Each form reads one page of `limit` rows; the task forms give their polls. */
const forms = {
  plain: async (pipe, limit) => {
    check(await pipe.ask('tools/call', { name: 'query_transactions', arguments: { limit } }));
    return 0;
  },
  'task, 2025-11-25': async (pipe, limit) => {
    const created = await pipe.ask('tools/call', { name: 'query_transactions', arguments: { limit }, task: {} });
    check(await pipe.ask('tasks/result', { taskId: created.task.taskId }));
    return 0;
  },
  'plain stateless': async (pipe, limit) => {
    check(await pipe.ask('tools/call', { name: 'query_transactions', arguments: { limit }, _meta: envelope(false) }));
    return 0;
  },
  'task, 2026-07-28': async (pipe, limit) => {
    const created = await pipe.ask('tools/call', { name: 'query_transactions', arguments: { limit }, _meta: envelope(true) });
    if (created.resultType === 'complete') return check(created) && 0;  // the server may answer a call that ends quickly
    if (created.resultType !== 'task') throw new Error(`neither a task nor a result: ${JSON.stringify(created).slice(0, 200)}`);
    for (let polls = 1; ; ++polls) {
      const task = await pipe.ask('tasks/get', { taskId: created.taskId, _meta: envelope(true) });
      if (task.status === 'working') continue;
      if (task.status !== 'completed') throw new Error(`the task ended ${task.status}: ${JSON.stringify(task)}`);
      check(task.result);
      return polls;
    }
  },
};

const tmp = privateTmp();
let simProcess;
try {
  const capture = generateCapture(sim, tmp.dir, 5000);
  simProcess = await startSim(sim, tmp.dir);
  const pipe = barePipe(tmp.dir);
  await pipe.ask('initialize', { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'bench', version: '1' } });
  await pipe.ask('tools/call', { name: 'open_capture', arguments: { path: capture } });
  const loadBefore = loadavg();

  const names = Object.keys(forms);
  const results = {};
  for (const limit of [500, 1]) {
    const ms = Object.fromEntries(names.map((name) => [name, []]));
    const polls = Object.fromEntries(names.map((name) => [name, 0]));
    for (let round = 0; round < ROUNDS + WARM_UP; ++round) {
      // A rotating order, so no form always follows the same one.
      for (const name of [...names.slice(round % names.length), ...names.slice(0, round % names.length)]) {
        const t0 = performance.now();
        const asked = await forms[name](pipe, limit);
        const elapsed = performance.now() - t0;
        if (round >= WARM_UP) {
          ms[name].push(elapsed);
          polls[name] += asked;
        }
      }
    }
    results[limit] = { ms, polls };
  }
  await pipe.close();

  // The SDK client after the bare pipe: the stand-in serves one connection at a time.
  const { client } = await connect(mcp, library, tmp.dir, ['--tasks']);
  await client.listTools();  // the client looks up each tool's output schema and task support here
  const sdkForms = {
    'SDK callTool': async (limit) => check(await client.callTool({ name: 'query_transactions', arguments: { limit } })),
    'SDK task stream': async (limit) => {
      for await (const message of client.experimental.tasks.callToolStream({ name: 'query_transactions', arguments: { limit } }, undefined, { task: {} })) {
        if (message.type === 'error') throw message.error;
        if (message.type === 'result') return check(message.result);
      }
      throw new Error('the task stream ended without a result');
    },
  };
  const sdkResults = {};
  for (const limit of [500, 1]) {
    const ms = { 'SDK callTool': [], 'SDK task stream': [] };
    for (let round = 0; round < SDK_ROUNDS + 1; ++round) {
      for (const name of round % 2 ? ['SDK task stream', 'SDK callTool'] : ['SDK callTool', 'SDK task stream']) {
        const t0 = performance.now();
        await sdkForms[name](limit);
        if (round >= 1) ms[name].push(performance.now() - t0);
      }
    }
    sdkResults[limit] = ms;
  }
  await client.callTool({ name: 'close_capture', arguments: { scope: 'all' } });
  await client.close();

  const us = (value) => (value * 1000).toFixed(0);
  const format = (load) => load.map((one) => one.toFixed(2)).join(' ');
  console.log(`load average ${format(loadBefore)} before, ${format(loadavg())} after; ${ROUNDS} reads of each form and page`);
  for (const [limit, { ms, polls }] of Object.entries(results).reverse()) {
    const figure = (name) => ({ median: percentile(ms[name], 0.5), p90: percentile(ms[name], 0.9) });
    for (const [task, plain] of [['task, 2025-11-25', 'plain'], ['task, 2026-07-28', 'plain stateless']]) {
      const t = figure(task);
      const p = figure(plain);
      const pollNote = polls[task] ? `, ${(polls[task] / ROUNDS).toFixed(1)} tasks/get a read` : '';
      console.log(`${limit}-row page: ${plain} median ${us(p.median)} us, p90 ${us(p.p90)} us; ${task} median ${us(t.median)} us, p90 ${us(t.p90)} us${pollNote}; overhead median ${us(t.median - p.median)} us, p90 ${us(t.p90 - p.p90)} us`);
    }
  }
  for (const [limit, ms] of Object.entries(sdkResults).reverse()) {
    const [plain, task] = [ms['SDK callTool'], ms['SDK task stream']].map((samples) => percentile(samples, 0.5));
    console.log(`${limit}-row page, v1 SDK client: callTool median ${us(plain)} us; task stream median ${us(task)} us; overhead ${us(task - plain)} us (median of ${SDK_ROUNDS})`);
  }
} finally {
  if (simProcess) await simProcess.stop();
  tmp.remove();
}
