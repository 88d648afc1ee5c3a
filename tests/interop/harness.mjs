// Shared pieces of the SDK-driven checks: a private TMPDIR, analyser-sim, and an SDK client on brisel-mcp.
// With WINE_RUN set (cmake/wine-run.sh), the programs are Windows builds and run under Wine; the
// test's Wine prefix (WINEPREFIX) is its own, as the stand-in's named pipe is per prefix.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

export function paths() {
  const need = (name) => {
    const value = process.env[name];
    if (!value) throw new Error(`${name} is not set`);
    return value;
  };
  return { mcp: need('BRISEL_MCP'), sim: need('ANALYSER_SIM'), library: need('BRISEL_LIBRARY_FILE') };
}

const wineRun = process.env.WINE_RUN;
/** The command and arguments that run `program`: itself, or under Wine for a Windows build. */
export const command = (program, args) => (wineRun ? [wineRun, [program, ...args]] : [program, args]);
/** The signal that ends a program as its user would: SIGTERM, or under Wine SIGINT (Ctrl+C). */
export const stopSignal = wineRun ? 'SIGINT' : 'SIGTERM';
/**
 * The environment that gives a program `dir` as its temporary folder. Not under Wine: Windows
 * programs take theirs from the prefix, and a different TMPDIR would start a second Wine server
 * for the prefix, one that reads the registry as last saved (a fresh prefix's lacks the crypto
 * providers then).
 */
export const tmpEnv = (dir) => (wineRun ? {} : { TMPDIR: dir });

export function privateTmp() {
  const dir = mkdtempSync(join(tmpdir(), 'brisel-interop-'));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

export function generateCapture(sim, dir, rows) {
  const file = join(dir, `capture-${rows}.json`);
  const run = spawnSync(...command(sim, ['--generate-capture', file, '--rows', String(rows)]), {
    env: { ...process.env, ...tmpEnv(dir) },
    encoding: 'utf8',
  });
  if (run.status !== 0) throw new Error(`capture generation failed: ${run.stderr}`);
  return file;
}

/** Starts analyser-sim and resolves once it says it is ready. */
export function startSim(sim, dir, args = []) {
  return new Promise((resolve, reject) => {
    const child = spawn(...command(sim, ['--quiet', ...args]), {
      env: { ...process.env, ...tmpEnv(dir) },
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    const lines = createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error('analyser-sim did not become ready')), 30000);
    lines.on('line', (line) => {
      if (line.startsWith('analyser-sim ready')) {
        clearTimeout(timer);
        resolve({
          stop: () =>
            new Promise((done) => {
              if (child.exitCode !== null) return done();
              child.once('exit', () => done());
              child.kill(stopSignal);
            }),
        });
      }
    });
    child.once('exit', (code) => reject(new Error(`analyser-sim exited with ${code}`)));
  });
}

/** An SDK client connected to brisel-mcp over stdio. */
export async function connect(mcp, library, dir, extraArgs = []) {
  const { Client } = await import('@modelcontextprotocol/sdk/client/index.js');
  const { StdioClientTransport } = await import('@modelcontextprotocol/sdk/client/stdio.js');
  const transport = new StdioClientTransport({
    command: mcp,
    args: ['--library', library, ...extraArgs],
    env: { ...process.env, TMPDIR: dir },
    stderr: 'inherit',
  });
  const client = new Client({ name: 'brisel-interop', version: '1.0.0' });
  await client.connect(transport);
  return { client, transport };
}

/** The v2 SDK client on brisel-mcp over stdio; `negotiation` is the client's versionNegotiation option. */
export async function connectV2(mcp, library, dir, negotiation = undefined) {
  const { Client } = await import('@modelcontextprotocol/client');
  const { StdioClientTransport } = await import('@modelcontextprotocol/client/stdio');
  const transport = new StdioClientTransport({
    command: mcp,
    args: ['--library', library],
    env: { ...process.env, TMPDIR: dir },
    stderr: 'inherit',
  });
  const client = new Client({ name: 'brisel-interop-v2', version: '1.0.0' }, negotiation ? { versionNegotiation: negotiation } : {});
  await client.connect(transport);
  return { client, transport };
}
