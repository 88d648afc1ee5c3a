// brisel-mcp --http with a certificate made for the test: a client that does not trust it fails the
// TLS handshake, one that trusts it (NODE_EXTRA_CA_CERTS, in a child node) lists and calls over
// HTTPS, and plain HTTP on the TLS port gets no answer; then which TLS versions and ciphers are
// accepted (an intermediate profile: TLS 1.3, and TLS 1.2 with forward secrecy and AEAD only).
import { execFile, spawnSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { request } from 'node:https';
import { connect as tlsConnect, createServer } from 'node:tls';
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

  // The versions and ciphers offered, with an RSA certificate, whose key could also serve the
  // suites without forward secrecy. Each refusal is shown against a server that accepts
  // anything, so it is brisel-mcp that refuses, not the client that cannot ask.
  const { code: stopped } = await server.stop();
  assert.equal(stopped, 0);
  server = undefined;
  const rsaCert = join(tmp.dir, 'rsa-cert.pem');
  const rsaKey = join(tmp.dir, 'rsa-key.pem');
  const rsaMade = spawnSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj',
    '/CN=localhost', '-keyout', rsaKey, '-out', rsaCert], { encoding: 'utf8' });
  assert.equal(rsaMade.status, 0, rsaMade.stderr);
  server = await startHttpServer({ mcp, library, dir: tmp.dir, args: ['--tls-cert', rsaCert, '--tls-key', rsaKey] });
  const permissive = createServer({ key: readFileSync(rsaKey), cert: readFileSync(rsaCert), minVersion: 'TLSv1',
    ciphers: 'ALL:@SECLEVEL=0' }, (socket) => socket.end());
  await new Promise((resolve) => permissive.listen(0, '127.0.0.1', resolve));
  try {
    const handshake = (port, options) => new Promise((resolve) => {
      const socket = tlsConnect({ host: '127.0.0.1', port, rejectUnauthorized: false, ...options }, () => {
        const outcome = { protocol: socket.getProtocol(), cipher: socket.getCipher().standardName };
        socket.destroy();
        resolve(outcome);
      });
      socket.on('error', (error) => resolve({ error: error.code ?? String(error) }));
    });
    const old = { ciphers: 'ALL:@SECLEVEL=0' };
    const cases = [
      { what: 'TLS 1.3', options: {}, protocol: 'TLSv1.3' },
      { what: 'TLS 1.2 with ECDHE and AES-GCM', options: { maxVersion: 'TLSv1.2', ciphers: 'ECDHE-RSA-AES128-GCM-SHA256' }, protocol: 'TLSv1.2' },
      { what: 'TLS 1.2 with ECDHE and ChaCha20', options: { maxVersion: 'TLSv1.2', ciphers: 'ECDHE-RSA-CHACHA20-POLY1305' }, protocol: 'TLSv1.2' },
      { what: 'TLS 1.2 without forward secrecy', options: { maxVersion: 'TLSv1.2', ciphers: 'AES128-GCM-SHA256' } },
      { what: 'TLS 1.2 with CBC and SHA-1', options: { maxVersion: 'TLSv1.2', ciphers: 'ECDHE-RSA-AES128-SHA' } },
      { what: 'TLS 1.2 with CBC and SHA-384', options: { maxVersion: 'TLSv1.2', ciphers: 'ECDHE-RSA-AES256-SHA384' } },
      { what: 'TLS 1.1', options: { ...old, minVersion: 'TLSv1', maxVersion: 'TLSv1.1' } },
      { what: 'TLS 1.0', options: { ...old, minVersion: 'TLSv1', maxVersion: 'TLSv1' } },
    ];
    for (const { what, options, protocol } of cases) {
      const outcome = await handshake(server.url.port, options);
      if (protocol) {
        assert.equal(outcome.protocol, protocol, `${what}: ${JSON.stringify(outcome)}`);
        continue;
      }
      const control = await handshake(permissive.address().port, options);
      assert.ok(control.protocol, `${what}: the client cannot ask for it (${JSON.stringify(control)})`);
      assert.ok(outcome.error, `${what}: brisel-mcp accepted ${JSON.stringify(outcome)}`);
    }
  } finally {
    permissive.close();
  }
  console.log('ok: TLS 1.3 and TLS 1.2 with forward secrecy and AEAD ciphers only');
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
