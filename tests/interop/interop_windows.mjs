// brisel-mcp.exe under Wine through the official MCP TypeScript SDK client (v1): the client on
// Linux starts the Windows program through cmake/wine-run.sh, as a desktop client on Windows
// would start it directly. Listing, calls against analyser-sim.exe over a named pipe, an error's
// kind, progress, and the program ending once the client has gone.
// Environment: BRISEL_MCP (brisel-mcp.exe, with Brisel64.dll beside it), ANALYSER_SIM
// (analyser-sim.exe), WINE_RUN (cmake/wine-run.sh), SAMPLE (a capture file), WINEPREFIX (a
// prefix this test has to itself: named pipes are per prefix).
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import assert from 'node:assert/strict';

const here = dirname(fileURLToPath(import.meta.url));
const SKIP = 77;
if (!existsSync(join(here, 'node_modules', '@modelcontextprotocol', 'sdk'))) {
  console.log('node_modules is absent (run npm ci in tests/interop); skipping');
  process.exit(SKIP);
}
const need = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
};
const mcp = need('BRISEL_MCP');
const sim = need('ANALYSER_SIM');
const wineRun = need('WINE_RUN');
const sample = need('SAMPLE');
need('WINEPREFIX');

// What a Windows program calls a Linux path: Wine's Z: drive is the root.
const windowsPath = (path) => 'Z:' + path.replaceAll('/', '\\');

/** analyser-sim.exe under Wine, resolved once it says it is ready. Its output is read to the end
    (a closed pipe would end it); Wine's helper processes may hold that pipe open after it ends,
    which is why the script ends with an explicit exit. */
function startSim(args) {
  return new Promise((resolve, reject) => {
    const child = spawn(wineRun, [sim, ...args], { stdio: ['ignore', 'pipe', 'ignore'] });
    const lines = createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error('analyser-sim.exe did not become ready')), 120000);
    lines.on('line', (line) => {
      if (!line.startsWith('analyser-sim ready')) return;
      clearTimeout(timer);
      resolve({
        stop: () =>
          new Promise((done) => {
            if (child.exitCode !== null || child.signalCode !== null) return done();
            child.once('exit', () => done());
            child.kill('SIGTERM');
          }),
      });
    });
    child.once('exit', (code) => reject(new Error(`analyser-sim.exe exited with ${code}`)));
  });
}

const { Client } = await import('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = await import('@modelcontextprotocol/sdk/client/stdio.js');

let simProcess;
let client;
try {
  simProcess = await startSim(['--quiet', '--trigger-ms', '300', '--capture-ms', '600', '--analysis-ms', '600']);
  // brisel-mcp.exe finds Brisel64.dll beside itself, the default name.
  // The whole environment: the SDK passes only a few variables by default, and WINEPREFIX
  // must reach Wine.
  const transport = new StdioClientTransport({ command: wineRun, args: [mcp], env: { ...process.env }, stderr: 'pipe' });
  let stderr = '';
  transport.stderr?.on('data', (chunk) => (stderr += chunk));
  client = new Client({ name: 'brisel-interop-windows', version: '1.0.0' });
  await client.connect(transport);
  assert.equal(client.getServerVersion().name, 'brisel-mcp');

  const { tools } = await client.listTools();
  assert.equal(tools.length, 10);
  assert.ok(tools.every((t) => t.inputSchema.type === 'object' && t.outputSchema), 'every tool has its schemas');

  const call = async (name, args = {}, options = undefined) => {
    const result = await client.callTool({ name, arguments: args }, undefined, options);
    assert.equal(result.isError, false, `${name}: ${JSON.stringify(result)}`);
    assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
    return result.structuredContent;
  };
  assert.equal((await call('list_devices')).devices.length, 1);
  const path = windowsPath(sample);
  assert.equal((await call('open_capture', { path })).detail, `opened ${path}`);
  const page = await call('query_transactions', { limit: 5 });
  assert.equal(page.rows.length, 5);

  // An error carries its kind in the data object, as on Linux.
  await assert.rejects(
    client.callTool({ name: 'open_capture', arguments: { path: '' } }),
    (e) => e.data?.kind === 'invalid_parameter',
  );

  // A wait reports progress while the stand-in triggers, captures and analyses.
  await call('start_capture');
  const progress = [];
  const waited = await call('wait_for_capture', { timeout_seconds: 60 }, { onprogress: (p) => progress.push(p) });
  assert.equal(waited.settled, true);
  assert.ok(progress.length > 0, 'progress was reported');
  await call('close_capture', { scope: 'all' });

  // The client goes: brisel-mcp.exe ends by itself, without a signal.
  const exited = new Promise((resolve) => transport._process.once('exit', (code, signal) => resolve({ code, signal })));
  transport._process.stdin.end();
  const outcome = await Promise.race([exited, new Promise((resolve) => setTimeout(() => resolve('running'), 60000))]);
  assert.deepEqual(outcome, { code: 0, signal: null }, `brisel-mcp.exe after its input ended: ${stderr}`);
  console.log(`ok: ${tools.length} tools listed, calls answered, error kind and ${progress.length} progress notes under Wine`);
} finally {
  if (client) await client.close();
  if (simProcess) await simProcess.stop();
}
process.exit(0);
