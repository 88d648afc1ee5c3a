// brisel-mcp --http over a week's worth of clients: its memory (RSS) at start, after a warm-up,
// and after CONNECTIONS one-request connections (a stateless tools/list each, a fresh TCP
// connection each, CONCURRENCY at a time), then the same over HTTPS with TLS_CONNECTIONS.
// The goal: within 2 MB of the warmed-up figure, however many connections have come and gone.
// Then STRANGERS clients without the token upload a body of the limit's size at once: the peak
// (VmHWM) shows whether their bodies were kept before they were refused.
// Usage: node bench/mcp/churn.mjs [BUILD_DIR]   (needs npm ci in tests/interop)
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { request as httpRequest } from 'node:http';
import { request as httpsRequest } from 'node:https';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const build = resolve(process.argv[2] ?? join(root, 'build'));
const mcp = join(build, 'bin', 'brisel-mcp');
const library = join(build, 'lib', 'libBrisel64.so');
const interop = join(root, 'tests', 'interop');
const { privateTmp } = await import(join(interop, 'harness.mjs'));
const { startHttpServer } = await import(join(interop, 'http_harness.mjs'));
const CONNECTIONS = Number(process.env.CONNECTIONS ?? 100000);
const TLS_CONNECTIONS = Number(process.env.TLS_CONNECTIONS ?? 12000);
const CONCURRENCY = Number(process.env.CONCURRENCY ?? 8);
const WARM_UP = 2000;
const STRANGERS = Number(process.env.STRANGERS ?? 32);
const TOKEN = 'churn-s3cret';
const BODY_LIMIT = 4 * 1024 * 1024;

const memoryKb = (pid, field) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`${field}:\\s+(\\d+)`))[1]);
const rssKb = (pid) => memoryKb(pid, 'VmRSS');
const mb = (kb) => `${(kb / 1024).toFixed(1)} MB`;
const body = JSON.stringify({
  jsonrpc: '2.0', id: 1, method: 'tools/list',
  params: { _meta: { 'io.modelcontextprotocol/protocolVersion': '2026-07-28', 'io.modelcontextprotocol/clientCapabilities': {} } },
});
const headers = {
  'Content-Type': 'application/json', Accept: 'application/json, text/event-stream',
  'MCP-Protocol-Version': '2026-07-28', 'Mcp-Method': 'tools/list', Connection: 'close',
  Authorization: `Bearer ${TOKEN}`,
};

/** One request on a connection of its own; resolves with the status. */
function once(url, extra) {
  const request = url.protocol === 'https:' ? httpsRequest : httpRequest;
  return new Promise((done, fail) => {
    const req = request(url, { method: 'POST', agent: false, headers, ...extra }, (res) => {
      res.resume();
      res.on('end', () => done(res.statusCode));
    });
    req.on('error', fail);
    req.end(body);
  });
}

async function churn(url, count, extra = {}) {
  let next = 0;
  let failed = 0;
  const worker = async () => {
    while (next < count) {
      ++next;
      if ((await once(url, extra)) !== 200) ++failed;
    }
  };
  await Promise.all(Array.from({ length: CONCURRENCY }, worker));
  if (failed) throw new Error(`${failed} of ${count} requests not answered 200`);
}

async function measure(label, server, count, extra) {
  const startKb = rssKb(server.pid);
  await churn(server.url, WARM_UP, extra);
  const warmKb = rssKb(server.pid);
  const t0 = performance.now();
  await churn(server.url, count, extra);
  const seconds = (performance.now() - t0) / 1000;
  // The last connections' handlers run out.
  await new Promise((done) => setTimeout(done, 500));
  const endKb = rssKb(server.pid);
  console.log(`${label}: RSS at start ${mb(startKb)}, after ${WARM_UP} connections ${mb(warmKb)}, after ${count} more `
    + `${mb(endKb)} (${endKb >= warmKb ? '+' : ''}${((endKb - warmKb) / 1024).toFixed(1)} MB; ${(count / seconds).toFixed(0)} connections/s)`);
}

/** STRANGERS uploads of the body limit at once, each with a wrong token. */
async function strangers(server) {
  const beforeKb = rssKb(server.pid);
  const peakBeforeKb = memoryKb(server.pid, 'VmHWM');
  const upload = Buffer.alloc(BODY_LIMIT, 0x20);
  const statuses = await Promise.all(Array.from({ length: STRANGERS }, () => fetch(server.url, {
    method: 'POST', headers: { ...headers, Authorization: 'Bearer wrong' }, body: upload,
  }).then((answer) => answer.status)));
  if (statuses.some((status) => status !== 401)) throw new Error(`strangers answered ${statuses}`);
  const peakKb = memoryKb(server.pid, 'VmHWM');
  console.log(`${STRANGERS} uploads of ${BODY_LIMIT / 1024 / 1024} MiB without the token: RSS before ${mb(beforeKb)}, `
    + `after ${mb(rssKb(server.pid))}; peak (VmHWM) before ${mb(peakBeforeKb)}, after ${mb(peakKb)}`);
}

const tmp = privateTmp();
const servers = [];
try {
  const env = { BRISEL_MCP_TOKEN: TOKEN };
  const plain = await startHttpServer({ mcp, library, dir: tmp.dir, env });
  servers.push(plain);
  await measure('HTTP', plain, CONNECTIONS);
  await strangers(plain);

  const cert = join(tmp.dir, 'cert.pem');
  const key = join(tmp.dir, 'key.pem');
  const made = spawnSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-days', '1', '-subj', '/CN=localhost', '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', key, '-out', cert],
  { encoding: 'utf8' });
  if (made.status !== 0) throw new Error(`openssl: ${made.stderr}`);
  const tls = await startHttpServer({ mcp, library, dir: tmp.dir, env, args: ['--tls-cert', cert, '--tls-key', key] });
  servers.push(tls);
  await measure('HTTPS', tls, TLS_CONNECTIONS, { ca: readFileSync(cert) });
} finally {
  for (const server of servers) await server.stop();
  tmp.remove();
}
