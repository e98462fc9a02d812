// peekaroo mcp fed raw bytes: what no well-behaved client sends, and the
// version negotiation, line by line.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { binary, makeWorld } from './lib.mjs';

// Writes the chunks, closes standard input and collects every line the
// server wrote and its exit status.
function exchange(chunks) {
  const world = makeWorld();
  world.play('decline');
  const server = spawn(binary, ['mcp'], { env: world.env, stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  server.stdout.on('data', (c) => { out += c; });
  server.stderr.on('data', (c) => { err += c; });
  return new Promise((resolve, reject) => {
    server.on('error', reject);
    server.on('close', (status) => {
      world.cleanup();
      const lines = out.split('\n').filter(Boolean);
      resolve({ status, err, messages: lines.map((l) => JSON.parse(l)) });
    });
    (async () => {
      for (const chunk of chunks) {
        if (!server.stdin.write(chunk)) await new Promise((r) => server.stdin.once('drain', r));
      }
      server.stdin.end();
    })();
  });
}

const request = (id, method, params) => JSON.stringify({ jsonrpc: '2.0', id, method, ...(params ? { params } : {}) }) + '\n';

test('malformed messages get the JSON-RPC error for each, and the server stays up', async () => {
  const cases = [
    ['{"jsonrpc":"2.0","id":1,"method":', null, -32700],
    ['not json at all', null, -32700],
    ['"just a string"', null, -32600],
    ['[{"jsonrpc":"2.0","id":2,"method":"ping"}]', null, -32600],
    ['{"id":3,"method":"ping"}', 3, -32600],
    ['{"jsonrpc":"1.0","id":4,"method":"ping"}', 4, -32600],
    ['{"jsonrpc":"2.0","id":{"a":1},"method":"ping"}', null, -32600],
    ['{"jsonrpc":"2.0","id":null,"method":"ping"}', null, -32600],
    ['{"jsonrpc":"2.0","id":5,"method":7}', 5, -32600],
    ['{"jsonrpc":"2.0","id":6}', 6, -32600],
    ['{"jsonrpc":"2.0","id":7,"method":"resources/list"}', 7, -32601],
    ['{"jsonrpc":"2.0","id":"eight","method":"no/such"}', 'eight', -32601],
    ['{"jsonrpc":"2.0","id":9,"method":"tools/list","params":[1]}', 9, -32602],
    ['{"jsonrpc":"2.0","id":10,"method":"tools/call","params":{}}', 10, -32602],
    ['{"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"point","arguments":[]}}', 11, -32602],
    ['{"jsonrpc":"2.0","id":12,"method":"initialize","params":{}}', 12, -32602],
  ];
  const { messages, status } = await exchange([...cases.map(([line]) => line + '\n'), request(99, 'ping')]);
  assert.equal(status, 0);
  assert.equal(messages.length, cases.length + 1);
  cases.forEach(([line, id, code], i) => {
    assert.equal(messages[i].jsonrpc, '2.0', line);
    assert.equal(messages[i].id, id, line);
    assert.equal(messages[i].error.code, code, line);
    assert.ok(messages[i].error.message.length > 0, line);
  });
  assert.deepEqual(messages.at(-1), { jsonrpc: '2.0', id: 99, result: {} });
});

test('notifications are never answered, whatever they are', async () => {
  const { messages } = await exchange([
    '{"jsonrpc":"2.0","method":"notifications/initialized"}\n',
    '{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":42}}\n',
    '{"jsonrpc":"2.0","method":"notifications/made-up","params":{"x":1}}\n',
    '{"jsonrpc":"2.0","method":"notifications/cancelled","params":"odd"}\n',
    '{"jsonrpc":"2.0","id":1,"result":{}}\n',
    '\n   \n',
    request(2, 'ping'),
  ]);
  assert.deepEqual(messages, [{ jsonrpc: '2.0', id: 2, result: {} }]);
});

test('a line over 4 MiB is refused with an error and the next line is served', async () => {
  const huge = '{"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":"' + 'x'.repeat(5 << 20) + '"}}\n';
  // In pieces, as a pipe delivers it.
  const pieces = [];
  for (let i = 0; i < huge.length; i += 1 << 16) pieces.push(huge.slice(i, i + (1 << 16)));
  const { messages } = await exchange([...pieces, request(2, 'ping'), '{"jsonrpc":"2.0","id":3,"method":"ping"}']);
  assert.equal(messages.length, 3);
  assert.equal(messages[0].id, null);
  assert.equal(messages[0].error.code, -32600);
  assert.match(messages[0].error.message, /4 MiB/);
  // The last line had no line feed before the end of input.
  assert.deepEqual(messages.slice(1), [{ jsonrpc: '2.0', id: 2, result: {} }, { jsonrpc: '2.0', id: 3, result: {} }]);
});

test('initialize answers the client\'s version when it speaks it, else its newest', async () => {
  const cases = [
    ['2025-11-25', '2025-11-25'],
    ['2025-06-18', '2025-06-18'],
    ['2025-03-26', '2025-03-26'],
    ['2024-11-05', '2025-11-25'],
    ['2099-01-01', '2025-11-25'],
  ];
  const { messages } = await exchange(cases.map(([asked], i) =>
    request(i, 'initialize', { protocolVersion: asked, capabilities: {}, clientInfo: { name: 'raw', version: '0' } })));
  cases.forEach(([asked, answered], i) => {
    assert.equal(messages[i].result.protocolVersion, answered, asked);
    assert.deepEqual(messages[i].result.capabilities, { tools: {} });
    assert.equal(messages[i].result.serverInfo.name, 'peekaroo');
  });
});

test('standard output carries protocol messages only', async () => {
  const { messages, err } = await exchange([
    request(1, 'initialize', { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'raw', version: '0' } }),
    request(2, 'tools/call', { name: 'point', arguments: { question: 'Show me' } }),
  ]);
  // Every line parsed as JSON above; the test pointer's words went to stderr.
  assert.deepEqual(messages.map((m) => m.id), [1, 2]);
  assert.match(err, /test pointer: asked/);
});
