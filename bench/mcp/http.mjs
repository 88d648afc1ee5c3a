// brisel-mcp over HTTP beside brisel-mcp over stdio in the same run: capture_status per call over a
// bare pipe and a bare keep-alive HTTP connection, then through the v1 SDK client on each transport;
// a 500-row query_transactions page on each; 8 SDK clients calling at once over HTTP (their calls
// share the one instrument, so a call's time includes its wait for the others); and the HTTP
// server's memory idle and with 50 idle keep-alive connections open.
// Usage: node bench/mcp/http.mjs [BUILD_DIR]   (needs npm ci in tests/interop)
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { Agent, createServer, request } from 'node:http';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { performance } from 'node:perf_hooks';
import { createInterface } from 'node:readline';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const build = resolve(process.argv[2] ?? join(root, 'build'));
process.env.BRISEL_MCP = join(build, 'bin', 'brisel-mcp');
process.env.ANALYSER_SIM = join(build, 'bin', 'analyser-sim');
process.env.BRISEL_LIBRARY_FILE = join(build, 'lib', 'libBrisel64.so');
const interop = join(root, 'tests', 'interop');
const { paths, privateTmp, generateCapture, startSim, connect } = await import(join(interop, 'harness.mjs'));
const { startHttpServer } = await import(join(interop, 'http_harness.mjs'));
const sdk = (path) => join(interop, 'node_modules', '@modelcontextprotocol', 'sdk', 'dist', 'esm', path);
const { Client } = await import(sdk('client/index.js'));
const { StreamableHTTPClientTransport } = await import(sdk('client/streamableHttp.js'));
const { mcp, sim, library } = paths();
const CALLS = Number(process.env.CALLS ?? 300);
const PAGES = Number(process.env.PAGES ?? 40);
const IDLE_CONNECTIONS = 50;
const CONCURRENT_CLIENTS = 8;
const CONCURRENT_CALLS = Number(process.env.CONCURRENT_CALLS ?? 200);
const VERSION = '2025-11-25';

const quantile = (samples, q) => [...samples].sort((a, b) => a - b)[Math.min(samples.length - 1, Math.floor(samples.length * q))];
const median = (samples) => quantile(samples, 0.5);
const memoryKb = (pid, field) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`${field}:\\s+(\\d+)`))[1]);
const initialize = (id) => ({ jsonrpc: '2.0', id, method: 'initialize', params: { protocolVersion: VERSION, capabilities: {}, clientInfo: { name: 'bench', version: '1' } } });
const toolCall = (id, name, args = {}) => ({ jsonrpc: '2.0', id, method: 'tools/call', params: { name, arguments: args } });

/** The server on a bare pipe: one request at a time, each answer awaited as a line. */
function barePipe(dir) {
  const child = spawn(mcp, ['--library', library], { env: { ...process.env, TMPDIR: dir }, stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', (line) => waiting.shift()?.(JSON.parse(line)));
  const ask = (message) => new Promise((done) => {
    waiting.push(done);
    child.stdin.write(JSON.stringify(message) + '\n');
  });
  const close = () => new Promise((done) => {
    child.once('exit', done);
    child.stdin.end();
  });
  return { ask, close };
}

/** One POST on a keep-alive agent; resolves with the status, the headers and the body text. */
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

/** A handshake-era session over one bare keep-alive HTTP connection. */
async function bareHttp(url) {
  const agent = new Agent({ keepAlive: true, maxSockets: 1 });
  const opened = await post(url, agent, initialize(0));
  if (opened.status !== 200) throw new Error(`initialize over HTTP: ${opened.status} ${opened.body}`);
  const headers = { 'Mcp-Session-Id': opened.headers['mcp-session-id'], 'MCP-Protocol-Version': VERSION };
  await post(url, agent, { jsonrpc: '2.0', method: 'notifications/initialized' }, headers);
  const ask = async (message) => {
    const answer = await post(url, agent, message, headers);
    if (answer.status !== 200) throw new Error(`HTTP ${answer.status}: ${answer.body}`);
    return JSON.parse(answer.body);
  };
  return { ask, headers, close: () => agent.destroy() };
}

// Two stand-ins, so the two servers each hold their own connection and can take turns call by call.
const stdioTmp = privateTmp();
const httpTmp = privateTmp();
const sims = [];
let server;
try {
  const captures = [generateCapture(sim, stdioTmp.dir, 5000), generateCapture(sim, httpTmp.dir, 5000)];
  sims.push(await startSim(sim, stdioTmp.dir), await startSim(sim, httpTmp.dir));
  server = await startHttpServer({ mcp, library, dir: httpTmp.dir });
  const idleRssKb = memoryKb(server.pid, 'VmRSS');

  // Bare transports: the server's own cost per call on each, with no SDK in the figure.
  const pipe = barePipe(stdioTmp.dir);
  await pipe.ask(initialize(0));
  const http = await bareHttp(server.url);
  // A ping never reaches the engine: it is the transport's round trip on its own.
  const bare = { stdio: [], http: [] };
  const pings = { stdio: [], http: [] };
  const ways = { stdio: pipe, http };
  for (let i = 0; i < CALLS + 20; ++i) {
    const order = i % 2 === 0 ? ['stdio', 'http'] : ['http', 'stdio'];
    for (const way of order) {
      let t0 = performance.now();
      const answer = await ways[way].ask(toolCall(i + 1, 'capture_status'));
      if (i >= 20) bare[way].push(performance.now() - t0);
      if (answer.error) throw new Error(`${way}: ${JSON.stringify(answer.error)}`);
      t0 = performance.now();
      await ways[way].ask({ jsonrpc: '2.0', id: i + 1, method: 'ping' });
      if (i >= 20) pings[way].push(performance.now() - t0);
    }
  }

  // A 500-row page on each, over the same bare transports.
  const page = { stdio: [], http: [] };
  let pageBytes = 0;
  for (const [index, way] of ['stdio', 'http'].entries()) {
    const opened = await ways[way].ask(toolCall(1, 'open_capture', { path: captures[index] }));
    if (opened.error || opened.result.isError) throw new Error(`${way}: open_capture failed: ${JSON.stringify(opened)}`);
  }
  for (let i = 0; i < PAGES + 3; ++i) {
    for (const way of i % 2 === 0 ? ['stdio', 'http'] : ['http', 'stdio']) {
      const t0 = performance.now();
      const answer = await ways[way].ask(toolCall(i + 1, 'query_transactions', { limit: 500, filters: [{ column: null, contains: '' }] }));
      if (i >= 3) page[way].push(performance.now() - t0);
      if (answer.error || answer.result.structuredContent.rows.length !== 500) throw new Error(`${way}: no 500-row page`);
      pageBytes = JSON.stringify(answer).length;
    }
  }
  await pipe.close();
  http.close();

  // The floor of an HTTP round trip here: node's own client against a node server that answers at once.
  const echo = createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end('{"jsonrpc":"2.0","id":1,"result":{}}');
    });
  });
  await new Promise((done) => echo.listen(0, '127.0.0.1', done));
  const echoUrl = `http://127.0.0.1:${echo.address().port}/mcp`;
  const echoAgent = new Agent({ keepAlive: true, maxSockets: 1 });
  const floor = [];
  for (let i = 0; i < CALLS + 20; ++i) {
    const t0 = performance.now();
    await post(echoUrl, echoAgent, { jsonrpc: '2.0', id: 1, method: 'ping' });
    if (i >= 20) floor.push(performance.now() - t0);
  }
  echoAgent.destroy();
  echo.close();

  // Through the v1 SDK client on each transport.
  const stdioClient = (await connect(mcp, library, stdioTmp.dir)).client;
  const httpClient = new Client({ name: 'bench', version: '1' });
  await httpClient.connect(new StreamableHTTPClientTransport(server.url));
  const clients = { stdio: stdioClient, http: httpClient };
  const viaSdk = { stdio: [], http: [] };
  for (let i = 0; i < CALLS + 20; ++i) {
    for (const way of i % 2 === 0 ? ['stdio', 'http'] : ['http', 'stdio']) {
      const t0 = performance.now();
      await clients[way].callTool({ name: 'capture_status', arguments: {} });
      if (i >= 20) viaSdk[way].push(performance.now() - t0);
    }
  }
  await stdioClient.close();
  await httpClient.close();

  // Several clients at once, each its own session calling one call after another.
  const concurrent = [];
  const many = [];
  for (let i = 0; i < CONCURRENT_CLIENTS; ++i) {
    const client = new Client({ name: `bench-${i}`, version: '1' });
    await client.connect(new StreamableHTTPClientTransport(server.url));
    many.push(client);
  }
  await Promise.all(many.map(async (client) => {
    for (let i = 0; i < CONCURRENT_CALLS; ++i) {
      const t0 = performance.now();
      await client.callTool({ name: 'capture_status', arguments: {} });
      concurrent.push(performance.now() - t0);
    }
  }));
  for (const client of many) await client.close();

  // Memory with idle keep-alive connections, each an idle client: it opens its own session, then idles.
  const beforeRssKb = memoryKb(server.pid, 'VmRSS');
  const agents = [];
  const statuses = {};
  for (let i = 0; i < IDLE_CONNECTIONS; ++i) {
    const agent = new Agent({ keepAlive: true, maxSockets: 1 });
    agents.push(agent);
    const answer = await post(server.url, agent, initialize(i)).catch((e) => ({ status: e.code }));
    statuses[answer.status] = (statuses[answer.status] ?? 0) + 1;
  }
  await new Promise((done) => setTimeout(done, 500));
  const openSockets = agents.reduce((n, agent) => n + Object.values(agent.freeSockets).flat().length, 0);
  const busyRssKb = memoryKb(server.pid, 'VmRSS');
  for (const agent of agents) agent.destroy();
  await new Promise((done) => setTimeout(done, 500));
  const afterRssKb = memoryKb(server.pid, 'VmRSS');
  const peakKb = memoryKb(server.pid, 'VmHWM');

  const us = (ms) => `${(ms * 1000).toFixed(0)} us`;
  const ratio = (samples) => (median(samples.http) / median(samples.stdio)).toFixed(2);
  console.log(`ping, bare transport, median of ${CALLS}: stdio ${us(median(pings.stdio))}, HTTP ${us(median(pings.http))} (HTTP/stdio ${ratio(pings)})`);
  console.log(`HTTP round trip floor (node client to a node server answering at once), median of ${CALLS}: ${us(median(floor))}`);
  console.log(`capture_status, bare transport, median of ${CALLS}: stdio ${us(median(bare.stdio))}, HTTP ${us(median(bare.http))} (HTTP/stdio ${ratio(bare)})`);
  console.log(`capture_status, v1 SDK client, median of ${CALLS}: stdio ${us(median(viaSdk.stdio))}, HTTP ${us(median(viaSdk.http))} (HTTP/stdio ${ratio(viaSdk)})`);
  console.log(`capture_status, ${CONCURRENT_CLIENTS} v1 SDK clients over HTTP at once, ${CONCURRENT_CALLS} calls each: median ${us(median(concurrent))}, p99 ${us(quantile(concurrent, 0.99))}`);
  console.log(`500-row page (${(pageBytes / 1024).toFixed(0)} KB answer), bare transport, median of ${PAGES}: stdio ${(median(page.stdio)).toFixed(1)} ms, HTTP ${(median(page.http)).toFixed(1)} ms (HTTP/stdio ${ratio(page)})`);
  console.log(`HTTP server memory (RSS): idle at start ${(idleRssKb / 1024).toFixed(1)} MB, before the idle connections ${(beforeRssKb / 1024).toFixed(1)} MB; with ${IDLE_CONNECTIONS} idle connections ${(busyRssKb / 1024).toFixed(1)} MB `
    + `(initialize answers by status: ${JSON.stringify(statuses)}, ${openSockets} kept open); after closing them ${(afterRssKb / 1024).toFixed(1)} MB; peak (VmHWM) ${(peakKb / 1024).toFixed(1)} MB`);
} finally {
  if (server) await server.stop();
  for (const s of sims) await s.stop();
  stdioTmp.remove();
  httpTmp.remove();
}
