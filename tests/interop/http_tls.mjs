// brisel-mcp --http with a certificate made for the test: a client that does not trust it fails the
// TLS handshake, one that trusts it (NODE_EXTRA_CA_CERTS, in a child node) lists and calls over
// HTTPS, and plain HTTP on the TLS port gets no answer.
import { execFile, spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { request } from 'node:https';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

const here = dirname(fileURLToPath(import.meta.url));
const SKIP = 77;
if (!existsSync(join(here, 'node_modules', '@modelcontextprotocol', 'sdk'))) {
  console.log('node_modules is absent (run npm ci in tests/interop); skipping');
  process.exit(SKIP);
}
const { Client } = await import('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = await import('@modelcontextprotocol/sdk/client/streamableHttp.js');

async function connect(url) {
  const client = new Client({ name: 'brisel-interop-tls', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(url));
  return client;
}

// The trusting client runs as a child, since node reads NODE_EXTRA_CA_CERTS only at start-up.
if (process.argv[2] === '--trusting-client') {
  const client = await connect(new URL(process.argv[3]));
  const { tools } = await client.listTools();
  assert.equal(tools.length, 10);
  const status = await client.callTool({ name: 'capture_status', arguments: {} });
  assert.equal(status.isError, false);
  await client.close();
  console.log('trusting client: listed and called over HTTPS');
  process.exit(0);
}

const { paths, privateTmp, startSim } = await import('./harness.mjs');
const { startHttpServer } = await import('./http_harness.mjs');

/** The outcome of one HTTPS request made without trusting the test certificate. */
const untrustedRequest = (url) => new Promise((resolve) => {
  const req = request(url, { method: 'POST', headers: { 'Content-Type': 'application/json' } }, (res) => {
    res.resume();
    resolve({ status: res.statusCode });
  });
  req.on('error', (error) => resolve({ error }));
  req.end(JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' }));
});

const { mcp, sim, library } = paths();
const tmp = privateTmp();
let simProcess;
let server;
try {
  const cert = join(tmp.dir, 'cert.pem');
  const key = join(tmp.dir, 'key.pem');
  const made = spawnSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-days', '1', '-subj', '/CN=localhost', '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1',
    '-keyout', key, '-out', cert], { encoding: 'utf8' });
  if (made.error?.code === 'ENOENT') {
    console.log('openssl is absent; skipping');
    process.exit(SKIP);
  }
  assert.equal(made.status, 0, made.stderr);

  simProcess = await startSim(sim, tmp.dir);
  server = await startHttpServer({ mcp, library, dir: tmp.dir, args: ['--tls-cert', cert, '--tls-key', key] });
  assert.equal(server.url.protocol, 'https:');

  // Not trusted: the handshake fails on the certificate, before any HTTP is exchanged.
  const untrusted = await untrustedRequest(server.url);
  assert.ok(untrusted.error, `an untrusting client got HTTP ${untrusted.status}`);
  assert.match(untrusted.error.code ?? '', /SELF_SIGNED|CERT|VERIFY/, String(untrusted.error));
  await assert.rejects(connect(server.url));
  console.log(`ok: a client that does not trust the certificate is refused (${untrusted.error.code})`);

  // Plain HTTP on the TLS port is not answered.
  const plain = new URL(server.url);
  plain.protocol = 'http:';
  const plainStatus = await fetch(plain, { method: 'POST', body: '{}', signal: AbortSignal.timeout(20000) })
    .then((r) => r.status, () => 'failed');
  assert.notEqual(plainStatus, 200);

  const trusting = await new Promise((resolve) => {
    execFile(process.execPath, [fileURLToPath(import.meta.url), '--trusting-client', server.url.href],
      { env: { ...process.env, NODE_EXTRA_CA_CERTS: cert }, timeout: 120000 },
      (error, stdout, stderr) => resolve({ status: error ? (error.code ?? error.signal) : 0, output: `${stdout}\n${stderr}` }));
  });
  assert.equal(trusting.status, 0, trusting.output);
  console.log('ok: a client that trusts the certificate lists and calls over HTTPS');
} finally {
  if (server) {
    const { code, signal } = await server.stop();
    if (code !== 0) {
      console.error(`brisel-mcp --http ended with ${code ?? signal}, not 0`);
      process.exitCode = 1;
    }
  }
  if (simProcess) await simProcess.stop();
  tmp.remove();
}
