// peekaroo mcp through two more clients nobody here wrote: the inspector's
// command line, and the official conformance suite, which speaks Streamable
// HTTP and so reaches the stdio server through supergateway.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { binary, here, makeShot, makeWorld, sleep } from './lib.mjs';

const run = promisify(execFile);
const modules = path.join(here, 'node_modules');

// inspector-cli 1.0.5 looks for its own package.json relative to the working
// folder, not to itself: it runs from its build folder.
async function inspect(world, ...args) {
  const folder = path.join(modules, '@modelcontextprotocol', 'inspector-cli', 'build');
  const env = Object.entries(world.env).flatMap(([k, v]) => ['-e', `${k}=${v}`]);
  const { stdout } = await run(process.execPath, ['cli.js', '--cli', ...env, binary, 'mcp', ...args],
    { cwd: folder, timeout: 60000 });
  return JSON.parse(stdout.slice(stdout.indexOf('{')));
}

test('the inspector CLI lists the tools and calls both', async () => {
  const world = makeWorld();
  try {
    const { tools } = await inspect(world, '--method', 'tools/list');
    assert.deepEqual(tools.map((t) => t.name), ['point', 'recent_shots']);

    world.play('decline');
    const declined = await inspect(world, '--method', 'tools/call', '--tool-name', 'point',
      '--tool-arg', 'question=Show me the broken icon');
    assert.match(declined.content[0].text, /declined/);

    makeShot(world.shots, '2027-01-05-080000', { text: 'hello' });
    const recent = await inspect(world, '--method', 'tools/call', '--tool-name', 'recent_shots',
      '--tool-arg', 'limit=1');
    assert.match(recent.content[0].text, /2027-01-05 08:00:00/);
    assert.equal(recent.content.filter((c) => c.type === 'image').length, 2);
  } finally {
    world.cleanup();
  }
});

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The server scenarios that apply to a server with tools of its own; the
// others each need a tool, resource or prompt of the suite's own making.
const applicable = ['server-initialize', 'ping', 'tools-list'];

test('the conformance suite passes its scenarios that apply', async () => {
  const world = makeWorld();
  const port = await freePort();
  const gateway = spawn(process.execPath, [
    path.join(modules, 'supergateway', 'dist', 'index.js'),
    '--stdio', `${binary} mcp`, '--outputTransport', 'streamableHttp', '--stateful',
    '--port', String(port), '--logLevel', 'none',
  ], {
    env: { ...process.env, ...world.env, NODE_OPTIONS: `--require ${path.join(here, 'loopback.cjs')}` },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'peekaroo-conformance-'));
  try {
    for (let up = false; !up; await sleep(100)) {
      up = await new Promise((resolve) => {
        const socket = net.connect(port, '127.0.0.1', () => { socket.end(); resolve(true); });
        socket.on('error', () => resolve(false));
      });
    }
    for (const scenario of applicable) {
      const { stdout } = await run(process.execPath, [
        path.join(modules, '@modelcontextprotocol', 'conformance', 'dist', 'index.js'),
        'server', '--url', `http://127.0.0.1:${port}/mcp`, '--scenario', scenario,
      ], { cwd: work, timeout: 120000 });
      assert.match(stdout, /Passed: [1-9]\d*\/\d+, 0 failed/, `${scenario}:\n${stdout}`);
    }
  } finally {
    gateway.kill();
    fs.rmSync(work, { recursive: true, force: true });
    world.cleanup();
  }
});
