// Informational, under Wine (Wine is not Windows): brisel-mcp.exe --http beside brisel-mcp.exe on
// its pipes in one run, capture_status per call over a bare keep-alive HTTP connection and over the
// bare pipe, the two taking turns call by call. Each server has its own analyser-sim.exe in a Wine
// prefix of its own (one stand-in per prefix).
// Usage: node bench/windows/http.mjs [BUILD_DIR]   (needs npm ci in tests/interop; CALLS=… to change
// the count)
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { Agent, request } from 'node:http';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { performance } from 'node:perf_hooks';
import { createInterface } from 'node:readline';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const build = resolve(process.argv[2] ?? join(root, 'build-windows'));
const wineRun = join(root, 'cmake', 'wine-run.sh');
const mcp = join(build, 'bin', 'brisel-mcp.exe');
const sim = join(build, 'bin', 'analyser-sim.exe');
const CALLS = Number(process.env.CALLS ?? 200);
const WARM_UP = 20;
const VERSION = '2025-11-25';

const median = (samples) => [...samples].sort((a, b) => a - b)[Math.floor(samples.length / 2)];
const initialize = (id) => ({ jsonrpc: '2.0', id, method: 'initialize', params: { protocolVersion: VERSION, capabilities: {}, clientInfo: { name: 'bench', version: '1' } } });
const toolCall = (id) => ({ jsonrpc: '2.0', id, method: 'tools/call', params: { name: 'capture_status', arguments: {} } });

const prefixes = ['pipe', 'http'].map((name) => join(build, 'bench-windows', `wine-prefix-${name}`));
const envOf = (prefix) => ({ ...process.env, WINEPREFIX: prefix });
const children = [];

/** A program under Wine in `prefix`, resolved with its first stream line matching `ready`. */
function start(prefix, program, args, ready, stream) {
  return new Promise((done, fail) => {
    const child = spawn(wineRun, [program, ...args], {
      env: envOf(prefix),
      stdio: ['pipe', stream === 'stdout' ? 'pipe' : 'ignore', stream === 'stderr' ? 'pipe' : 'ignore'],
    });
    children.push(child);
    const timer = setTimeout(() => fail(new Error(`${program} did not become ready`)), 120000);
    createInterface({ input: child[stream] }).on('line', (line) => {
      const match = ready.exec(line);
      if (!match) return;
      clearTimeout(timer);
      done({ child, match });
    });
    child.once('exit', (code) => fail(new Error(`${program} exited with ${code}`)));
  });
}

/** brisel-mcp.exe on its pipes: one request at a time, each answer awaited as a line. */
function barePipe(prefix) {
  const child = spawn(wineRun, [mcp], { env: envOf(prefix), stdio: ['pipe', 'pipe', 'inherit'] });
  children.push(child);
  const waiting = [];
  createInterface({ input: child.stdout }).on('line', (line) => waiting.shift()?.(JSON.parse(line)));
  return (message) => new Promise((done) => {
    waiting.push(done);
    child.stdin.write(JSON.stringify(message) + '\n');
  });
}

function post(url, agent, message, headers = {}) {
  return new Promise((done, fail) => {
    const req = request(url, {
      method: 'POST',
      agent,
      headers: { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream', ...headers },
    }, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => done({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
    });
    req.on('error', fail);
    req.end(JSON.stringify(message));
  });
}

/** A session over one bare keep-alive HTTP connection. */
async function bareHttp(url) {
  const agent = new Agent({ keepAlive: true, maxSockets: 1 });
  const opened = await post(url, agent, initialize(0));
  if (opened.status !== 200) throw new Error(`initialize over HTTP: ${opened.status} ${opened.body}`);
  const headers = { 'Mcp-Session-Id': opened.headers['mcp-session-id'], 'MCP-Protocol-Version': VERSION };
  await post(url, agent, { jsonrpc: '2.0', method: 'notifications/initialized' }, headers);
  return async (message) => {
    const answer = await post(url, agent, message, headers);
    if (answer.status !== 200) throw new Error(`HTTP ${answer.status}: ${answer.body}`);
    return JSON.parse(answer.body);
  };
}

try {
  for (const prefix of prefixes) {
    mkdirSync(prefix, { recursive: true });
    spawnSync('bash', [join(root, 'tests', 'windows', 'package_prefix.sh'), prefix], { stdio: 'inherit' });
    await start(prefix, sim, ['--quiet'], /^analyser-sim ready/, 'stdout');
  }
  const server = await start(prefixes[1], mcp, ['--http', '0'], /^brisel-mcp: listening on (http:\/\/\S+)$/, 'stderr');
  const ways = { pipe: barePipe(prefixes[0]), http: await bareHttp(new URL(server.match[1])) };
  await ways.pipe(initialize(0));
  const times = { pipe: [], http: [] };
  for (let i = 0; i < CALLS + WARM_UP; ++i) {
    for (const way of i % 2 === 0 ? ['pipe', 'http'] : ['http', 'pipe']) {
      const t0 = performance.now();
      const answer = await ways[way](toolCall(i + 1));
      if (i >= WARM_UP) times[way].push(performance.now() - t0);
      if (answer.error || answer.result?.isError) throw new Error(`${way}: ${JSON.stringify(answer)}`);
    }
  }
  const pipe = median(times.pipe);
  const http = median(times.http);
  console.log(`capture_status under Wine, ${CALLS} calls each, taking turns: pipe median ${pipe.toFixed(2)} ms, ` +
    `HTTP (keep-alive) median ${http.toFixed(2)} ms, HTTP/pipe ${(http / pipe).toFixed(2)}`);
} finally {
  for (const child of children) if (child.exitCode === null) child.kill('SIGINT');
}
process.exit(0);
