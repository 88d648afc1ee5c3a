// brisel-mcp --http as web clients meet it: node's fetch reads the 413 of a body over the limit
// (and the 401 of a stranger's upload) while it is still sending, and a page in headless Chromium
// served from another loopback port, an origin given with --allow-origin, calls through CORS
// (preflight, token, the session header exposed) while a page of another origin is refused.
// Chromium is Debian's /usr/bin/chromium; without it the browser half is skipped.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import assert from 'node:assert/strict';

import { paths, privateTmp } from './harness.mjs';
import { startHttpServer } from './http_harness.mjs';

const SKIP = 77;
const CHROMIUM = '/usr/bin/chromium';
const TOKEN = 'web-s3cret';
const LIMIT = 4 * 1024 * 1024;

const listRequest = JSON.stringify({
  jsonrpc: '2.0', id: 1, method: 'tools/list',
  params: { _meta: { 'io.modelcontextprotocol/protocolVersion': '2026-07-28', 'io.modelcontextprotocol/clientCapabilities': {} } },
});
const listHeaders = {
  'Content-Type': 'application/json', Accept: 'application/json, text/event-stream',
  'MCP-Protocol-Version': '2026-07-28', 'Mcp-Method': 'tools/list',
};

/** A normal call: the server still serves. */
async function expectServing(url) {
  const answer = await fetch(url, { method: 'POST', headers: { ...listHeaders, Authorization: `Bearer ${TOKEN}` }, body: listRequest });
  assert.equal(answer.status, 200);
  assert.equal((await answer.json()).result.tools.length, 10);
}

/** What fetch makes of an upload that the server refuses. */
async function fetchRefusal(url, headers, bytes) {
  const answer = await fetch(url, { method: 'POST', headers: { ...listHeaders, ...headers }, body: Buffer.alloc(bytes, 0x20) });
  return { status: answer.status, body: await answer.json() };
}

/** The page a browser loads: it calls the endpoint as a web client would and posts what it saw to /report. */
function page(endpoint) {
  const script = `
const endpoint = ${JSON.stringify(endpoint)};
const seen = {};
const headers = (extra) => ({ 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream', ...extra });
async function run() {
  try {
    const opened = await fetch(endpoint, { method: 'POST', headers: headers({ Authorization: 'Bearer ${TOKEN}' }),
      body: JSON.stringify({ jsonrpc: '2.0', id: 0, method: 'initialize',
        params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'page', version: '1' } } }) });
    seen.initialize = { status: opened.status, session: opened.headers.get('Mcp-Session-Id'), version: (await opened.json()).result.protocolVersion };
    const listed = await fetch(endpoint, { method: 'POST', headers: headers({ Authorization: 'Bearer ${TOKEN}',
      'MCP-Protocol-Version': '2026-07-28', 'Mcp-Method': 'tools/list' }), body: ${JSON.stringify(listRequest)} });
    seen.list = { status: listed.status, tools: (await listed.json()).result.tools.length };
    const stranger = await fetch(endpoint, { method: 'POST', headers: headers({ Authorization: 'Bearer wrong' }), body: '{}' });
    seen.wrongToken = { status: stranger.status, code: (await stranger.json()).error.code };
  } catch (error) {
    seen.error = String(error);
  }
  await fetch('/report', { method: 'POST', body: JSON.stringify(seen) });
}
run();`;
  return `<!doctype html><html><head><meta charset="utf-8"><title>brisel-mcp from a page</title></head><body><script>${script}</script></body></html>`;
}

/**
 * A loopback web server for the page, which calls `endpoint()` (known once the server it calls
 * has started); resolves with its origin and the page's report, once it comes.
 */
async function pageServer(endpoint) {
  let report;
  const reported = new Promise((resolve) => (report = resolve));
  const server = createServer((req, res) => {
    if (req.method === 'POST' && req.url === '/report') {
      const chunks = [];
      req.on('data', (chunk) => chunks.push(chunk));
      req.on('end', () => {
        res.end('thanks');
        report(JSON.parse(Buffer.concat(chunks).toString('utf8')));
      });
      return;
    }
    req.resume();
    if (req.url === '/favicon.ico') {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }).end(page(endpoint()));
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  return { origin: `http://127.0.0.1:${server.address().port}`, reported, close: () => server.close() };
}

/** Opens `url` in headless Chromium until `done` settles; nothing leaves the loopback interface. */
async function inChromium(url, profile, done) {
  const browser = spawn(CHROMIUM, [
    '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--no-default-browser-check',
    '--disable-background-networking', '--disable-component-update', '--disable-sync', '--disable-extensions',
    '--disable-default-apps', '--metrics-recording-only', '--mute-audio',
    // Anything not on loopback would go to a proxy that is not there.
    '--proxy-server=http://127.0.0.1:9', `--user-data-dir=${profile}`, url,
  ], { stdio: ['ignore', 'ignore', 'ignore'], detached: true });
  const exited = new Promise((resolve) => browser.once('exit', resolve));
  const timer = setTimeout(() => process.kill(-browser.pid, 'SIGKILL'), 120000);
  try {
    return await Promise.race([done, exited.then(() => { throw new Error('chromium ended before the page reported'); })]);
  } finally {
    clearTimeout(timer);
    try {
      process.kill(-browser.pid, 'SIGKILL');
    } catch {
      // already gone
    }
    await exited;
  }
}

const { mcp, library } = paths();
const tmp = privateTmp();
const pages = [];
let server;
try {
  let url;
  const allowed = await pageServer(() => url);
  const other = await pageServer(() => url);
  pages.push(allowed, other);
  server = await startHttpServer({ mcp, library, dir: tmp.dir, args: ['--allow-origin', allowed.origin], env: { BRISEL_MCP_TOKEN: TOKEN } });
  url = server.url.href;

  // Node's fetch reads the refusal of an upload it is still sending.
  const tooLarge = await fetchRefusal(url, { Authorization: `Bearer ${TOKEN}` }, LIMIT + 1024 * 1024);
  assert.equal(tooLarge.status, 413);
  assert.equal(tooLarge.body.jsonrpc, '2.0');
  await expectServing(url);
  const stranger = await fetchRefusal(url, {}, 3 * 1024 * 1024);
  assert.equal(stranger.status, 401);
  await expectServing(url);
  console.log('fetch: 413 and 401 read while uploading, serving after');

  // A preflight from an origin that is not allowed is refused, without the token as with it.
  const foreign = await fetch(url, { method: 'OPTIONS', headers: { Origin: 'http://127.0.0.1:1', 'Access-Control-Request-Method': 'POST' } });
  assert.equal(foreign.status, 403);
  assert.equal(foreign.headers.get('access-control-allow-origin'), null);

  if (!existsSync(CHROMIUM)) {
    console.log(`${CHROMIUM} is absent; skipping the browser checks`);
    process.exit(SKIP);
  }
  const seen = await inChromium(`${allowed.origin}/`, join(tmp.dir, 'profile-allowed'), allowed.reported);
  assert.equal(seen.error, undefined, JSON.stringify(seen));
  assert.equal(seen.initialize.status, 200);
  assert.match(seen.initialize.session ?? '', /^[0-9a-f]{32}$/, 'the page reads Mcp-Session-Id');
  assert.equal(seen.initialize.version, '2025-06-18');
  assert.deepEqual(seen.list, { status: 200, tools: 10 });
  assert.deepEqual(seen.wrongToken, { status: 401, code: -32600 });
  console.log('chromium, allowed origin: initialize, session id read, tools listed, 401 readable');

  // The same page from an origin that is not allowed: the browser refuses to hand it anything.
  const refused = await inChromium(`${other.origin}/`, join(tmp.dir, 'profile-other'), other.reported);
  assert.match(refused.error ?? '', /TypeError/, JSON.stringify(refused));
  assert.equal(refused.initialize, undefined);
  console.log('chromium, another origin: refused');
  await expectServing(url);
} finally {
  for (const p of pages) p.close();
  if (server) await server.stop();
  tmp.remove();
}
