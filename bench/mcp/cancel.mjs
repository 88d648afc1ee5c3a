// How fast a cancelled capture wait gives the instrument back, beside a call on an idle engine in
// the same run: from the cancellation of a ten-minute wait to the answer of the call queued
// behind it, and from closing standard input during such a wait to the exit. The cancellation
// lands at a random point of the wait's poll cycle (its pauses grow to 1 s), so the maximum
// shows the worst phase.
// Usage: node bench/mcp/cancel.mjs [BUILD_DIR]   (needs npm ci in tests/interop; ROUNDS=… to change the count)
import { spawn } from 'node:child_process';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { performance } from 'node:perf_hooks';
import { createInterface } from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const build = resolve(process.argv[2] ?? join(root, 'build'));
process.env.BRISEL_MCP = join(build, 'bin', 'brisel-mcp');
process.env.ANALYSER_SIM = join(build, 'bin', 'analyser-sim');
process.env.BRISEL_LIBRARY_FILE = join(build, 'lib', 'libBrisel64.so');
const { paths, privateTmp, startSim } = await import(join(root, 'tests', 'interop', 'harness.mjs'));
const { mcp, sim, library } = paths();
const ROUNDS = Number(process.env.ROUNDS ?? 20);

const sorted = (samples) => [...samples].sort((a, b) => a - b);
const median = (samples) => sorted(samples)[Math.floor(samples.length / 2)];
const max = (samples) => Math.max(...samples);

/** The server on a bare pipe; `next(match)` resolves with the first message after now that matches. */
function server(dir) {
  const child = spawn(mcp, ['--library', library], { env: { ...process.env, TMPDIR: dir }, stdio: ['pipe', 'pipe', 'inherit'] });
  const waiting = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    const message = JSON.parse(line);
    const at = waiting.findIndex((w) => w.match(message));
    if (at >= 0) waiting.splice(at, 1)[0].done(message);
  });
  const send = (message) => child.stdin.write(JSON.stringify({ jsonrpc: '2.0', ...message }) + '\n');
  const next = (match) => new Promise((done) => waiting.push({ match, done }));
  const request = (id, method, params) => {
    const answer = next((m) => m.id === id);
    send({ id, method, params });
    return answer;
  };
  const call = (id, name, args = {}, meta = undefined) => request(id, 'tools/call', { name, arguments: args, ...(meta ? { _meta: meta } : {}) });
  const exited = new Promise((done) => child.once('exit', (code) => done(code)));
  return { child, send, next, request, call, exited };
}

/** Starts a ten-minute wait and resolves once it holds the engine (its first progress step). */
async function holdTheEngine(s, id) {
  const held = s.next((m) => m.method === 'notifications/progress' && m.params.progressToken === id);
  s.send({ id, method: 'tools/call', params: { name: 'wait_for_capture', arguments: { timeout_seconds: 600 }, _meta: { progressToken: id } } });
  await held;
}

const tmp = privateTmp();
let simProcess;
try {
  // The trigger never fires: the application stays busy for as long as a wait lasts.
  simProcess = await startSim(sim, tmp.dir, ['--trigger-ms', '3600000']);
  const s = server(tmp.dir);
  await s.request(0, 'initialize', { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'bench', version: '1' } });
  s.send({ method: 'notifications/initialized' });
  await s.call('start', 'start_capture');

  // The floor: the same call on an idle engine.
  const idle = [];
  for (let i = 0; i < 5 + ROUNDS; ++i) {
    const t0 = performance.now();
    await s.call(`idle-${i}`, 'capture_status');
    if (i >= 5) idle.push(performance.now() - t0);
  }

  const freed = [];
  for (let i = 0; i < ROUNDS; ++i) {
    const wait = `wait-${i}`;
    await holdTheEngine(s, wait);
    await sleep(Math.random() * 1500);
    const t0 = performance.now();
    s.send({ method: 'notifications/cancelled', params: { requestId: wait } });
    const answer = await s.call(`next-${i}`, 'capture_status');
    freed.push(performance.now() - t0);
    if (!answer.result) throw new Error(`capture_status failed: ${JSON.stringify(answer)}`);
  }
  s.child.stdin.end();
  await s.exited;

  const exits = [];
  for (let i = 0; i < Math.min(ROUNDS, 10); ++i) {
    const e = server(tmp.dir);
    await e.request(0, 'initialize', { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'bench', version: '1' } });
    await holdTheEngine(e, 'wait');
    await sleep(Math.random() * 1500);
    const t0 = performance.now();
    e.child.stdin.end();
    const code = await e.exited;
    exits.push(performance.now() - t0);
    if (code !== 0) throw new Error(`exit ${code}`);
  }

  const ms = (v) => v.toFixed(1);
  console.log(`capture_status on an idle engine: median ${ms(median(idle))} ms, max ${ms(max(idle))} ms (${idle.length} calls)`);
  console.log(`cancelled 600 s wait to the next call's answer: median ${ms(median(freed))} ms, max ${ms(max(freed))} ms (${freed.length} rounds)`);
  console.log(`stdin closed during a 600 s wait to the exit: median ${ms(median(exits))} ms, max ${ms(max(exits))} ms (${exits.length} rounds)`);
} finally {
  if (simProcess) await simProcess.stop();
  tmp.remove();
}
