// peekaroo mcp driven by the official TypeScript SDK's client over stdio,
// the screen played by the test pointer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { connect, fixturePictures, images, makeShot, makeWorld, sleep, texts, here } from './lib.mjs';

test('initialize names the server, its version and what to do with it', async () => {
  const world = makeWorld();
  const { client } = await connect(world);
  try {
    assert.equal(client.getServerVersion().name, 'peekaroo');
    assert.match(client.getServerVersion().version, /^\d+\.\d+\.\d+$/);
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });
    const instructions = client.getInstructions();
    assert.match(instructions, /call point/);
    assert.match(instructions, /decline/);
    assert.deepEqual(await client.ping(), {});
  } finally {
    await client.close();
    world.cleanup();
  }
});

test('tools/list describes both tools for an agent that reads nothing else', async () => {
  const world = makeWorld();
  const { client } = await connect(world);
  try {
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), ['point', 'recent_shots']);
    const [point, recent] = tools;
    assert.match(point.description, /must drag/);
    assert.match(point.description, /refuse/);
    assert.deepEqual(point.inputSchema.required, ['question']);
    assert.deepEqual(Object.keys(point.inputSchema.properties).sort(), ['markup', 'question', 'timeoutSeconds']);
    assert.equal(point.annotations.readOnlyHint, true);
    assert.equal(point.annotations.openWorldHint, false);
    assert.match(recent.description, /never takes the screen/);
    assert.equal(recent.annotations.idempotentHint, true);
  } finally {
    await client.close();
    world.cleanup();
  }
});

test('point: the shot comes back as its text, its pictures and their paths', async () => {
  const world = makeWorld();
  const shot = makeShot(world.shots, '2027-01-05-101500', { text: 'error: expected ;' });
  world.play(`shot ${shot}`);
  const { client, stderr } = await connect(world, { name: 'claude-code' });
  try {
    const result = await client.callTool({ name: 'point', arguments: { question: 'Show me the failing line' } });
    assert.equal(result.isError, undefined);
    const [md, files] = texts(result);
    assert.equal(md, fs.readFileSync(path.join(shot, 'shot.md'), 'utf8'));
    assert.match(md, /error: expected ;/);
    assert.match(files, new RegExp(`shot.md: ${shot}/shot.md`));
    assert.match(files, new RegExp(`full.png: ${shot}/full.png`));
    const [crop, full] = images(result);
    assert.equal(crop.mimeType, 'image/png');
    // Within the limits, the files' own bytes.
    assert.equal(crop.data, fs.readFileSync(fixturePictures.crop).toString('base64'));
    assert.equal(full.data, fs.readFileSync(fixturePictures.full).toString('base64'));
    assert.match(stderr(), /asked question=Show me the failing line client=claude-code markup=no timeout=300/);
  } finally {
    await client.close();
    world.cleanup();
  }
});

test('point: a marked-up shot brings every close-up and the notes', async () => {
  const world = makeWorld();
  const shot = makeShot(world.shots, '2027-01-05-101501', {
    spots: [{ note: 'this should read Save', text: 'Sve' }, { note: 'misaligned' }],
  });
  world.play(`shot ${shot}`);
  const { client, stderr } = await connect(world);
  try {
    const result = await client.callTool({
      name: 'point',
      arguments: { question: 'Mark what is wrong', markup: true, timeoutSeconds: 60 },
    });
    assert.equal(images(result).length, 4);  // crop.png, crop-1.png, crop-2.png, full.png
    assert.match(texts(result)[1], /crop-1.png: .*\n- crop-2.png: .*\n- full.png: /);
    assert.match(texts(result)[0], /> this should read Save/);
    assert.match(stderr(), /markup=yes timeout=60/);

    // Of a dozen spots, the first close-ups, and the whole screen always.
    const many = makeShot(world.shots, '2027-01-05-101502', { spots: Array(12).fill({ note: 'x' }) });
    world.play(`shot ${many}`);
    const crowded = await client.callTool({ name: 'point', arguments: { question: 'All of them', markup: true } });
    assert.equal(images(crowded).length, 10);
    assert.equal(images(crowded).at(-1).data, fs.readFileSync(fixturePictures.full).toString('base64'));
  } finally {
    await client.close();
    world.cleanup();
  }
});

test('point: declined, busy elsewhere and a failing screen are told apart', async () => {
  const world = makeWorld();
  world.play('decline', 'busy', 'fail the X server went away');
  const { client } = await connect(world);
  try {
    const ask = () => client.callTool({ name: 'point', arguments: { question: 'Show me' } });
    const declined = await ask();
    assert.equal(declined.isError, undefined);
    assert.match(texts(declined)[0], /declined/);
    assert.equal(images(declined).length, 0);
    const busy = await ask();
    assert.equal(busy.isError, true);
    assert.match(texts(busy)[0], /already pointing for another request/);
    const failed = await ask();
    assert.equal(failed.isError, true);
    assert.match(texts(failed)[0], /the X server went away/);
  } finally {
    await client.close();
    world.cleanup();
  }
});

test('point: arguments an agent may get wrong come back as tool errors it can read', async () => {
  const world = makeWorld();
  world.play('decline');
  const { client } = await connect(world);
  try {
    const cases = [
      [{}, /needs a question/],
      [{ question: '   ' }, /question is empty/],
      [{ question: 'x'.repeat(201) }, /a line or two/],
      [{ question: 'one\ntwo\nthree' }, /a line or two/],
      [{ question: 'Show me', timeoutSeconds: 2 }, /timeoutSeconds must be/],
      [{ question: 'Show me', markup: 'yes' }, /markup must be/],
      [{ question: 'Show me', colour: 'red' }, /not colour/],
    ];
    for (const [args, message] of cases) {
      const result = await client.callTool({ name: 'point', arguments: args });
      assert.equal(result.isError, true, JSON.stringify(args));
      assert.match(texts(result)[0], message);
    }
    await assert.rejects(client.callTool({ name: 'snap', arguments: {} }), /Unknown tool: snap/);
  } finally {
    await client.close();
    world.cleanup();
  }
});

test('point: while the person drags, ping, tools/list and a second point are answered', async () => {
  const world = makeWorld();
  world.play('wait');
  const { client, waitFor } = await connect(world);
  try {
    const abort = new AbortController();
    const first = client.callTool({ name: 'point', arguments: { question: 'Show me' } }, undefined, {
      signal: abort.signal,
    });
    first.catch(() => {});
    await waitFor(/asked/);
    assert.deepEqual(await client.ping(), {});
    assert.equal((await client.listTools()).tools.length, 2);
    const second = await client.callTool({ name: 'point', arguments: { question: 'And this?' } });
    assert.equal(second.isError, true);
    assert.match(texts(second)[0], /already pointing for another request/);
    abort.abort('changed my mind');
    await assert.rejects(first);
    await waitFor(/overlay gone, client/);
  } finally {
    await client.close();
    world.cleanup();
  }
});

test('point: cancelling takes the overlay away and writes nothing, then the next point works', async () => {
  const world = makeWorld();
  const shot = makeShot(world.shots, '2027-01-05-101502');
  world.play('wait', `shot ${shot}`);
  const { client, waitFor, stderr } = await connect(world);
  try {
    const abort = new AbortController();
    const cancelled = client.callTool({ name: 'point', arguments: { question: 'Show me' } }, undefined, {
      signal: abort.signal,
    });
    await waitFor(/asked/);
    abort.abort();
    await assert.rejects(cancelled, /abort/i);
    await waitFor(/overlay gone, client/);
    assert.deepEqual(fs.readdirSync(world.shots), ['2027-01-05-101502']);
    const next = await client.callTool({ name: 'point', arguments: { question: 'Again' } });
    assert.equal(images(next).length, 2);
    // The cancelled request got no answer of its own: the next one's is the
    // only result the client saw, and nothing was reported as unknown.
    assert.doesNotMatch(stderr(), /unknown|error/i);
  } finally {
    await client.close();
    world.cleanup();
  }
});

test('point: the time limit takes the overlay away, says so, and progress came meanwhile', async () => {
  const world = makeWorld();
  world.play('wait');
  const { client, waitFor } = await connect(world);
  try {
    const progress = [];
    const started = Date.now();
    const result = await client.callTool({ name: 'point', arguments: { question: 'Show me', timeoutSeconds: 10 } },
      undefined, { onprogress: (p) => progress.push(p), timeout: 60000 });
    const took = Date.now() - started;
    assert.equal(result.isError, true);
    assert.match(texts(result)[0], /did not point within 10 seconds/);
    assert.ok(took >= 9500 && took < 30000, `took ${took} ms`);
    await waitFor(/overlay gone, timeout/);
    assert.ok(progress.length >= 1, 'a progress notification every 5 s');
    assert.equal(progress[0].total, 10);
    assert.ok(progress[0].progress >= 5 && progress[0].progress <= 9, JSON.stringify(progress));
    assert.match(progress[0].message, /Waiting for the person/);
  } finally {
    await client.close();
    world.cleanup();
  }
});

test('point: a client that resets its time limit on progress outlives it', async () => {
  const world = makeWorld();
  const shot = makeShot(world.shots, '2027-01-05-101503');
  world.play(`shot ${shot} 10000`);
  const { client } = await connect(world);
  try {
    const result = await client.callTool({ name: 'point', arguments: { question: 'Show me' } }, undefined, {
      timeout: 8000,
      resetTimeoutOnProgress: true,
      onprogress: () => {},
    });
    assert.equal(images(result).length, 2);
  } finally {
    await client.close();
    world.cleanup();
  }
});

test('two clients at once each get their own shot', async () => {
  const world = makeWorld();
  const a = makeShot(world.shots, '2027-01-05-101504');
  const b = makeShot(world.shots, '2027-01-05-101505');
  const scriptB = path.join(world.root, 'script-b');
  fs.writeFileSync(scriptB, `shot ${b} 300\n`);
  world.play(`shot ${a} 300`);
  const first = await connect(world, { name: 'agent-a' });
  const second = await connect(world, { name: 'agent-b', env: { PEEKAROO_MCP_TEST_POINTER: scriptB } });
  try {
    const [ra, rb] = await Promise.all([
      first.client.callTool({ name: 'point', arguments: { question: 'A?' } }),
      second.client.callTool({ name: 'point', arguments: { question: 'B?' } }),
    ]);
    assert.match(texts(ra)[1], new RegExp(a));
    assert.match(texts(rb)[1], new RegExp(b));
    assert.match(first.stderr(), /client=agent-a/);
    assert.match(second.stderr(), /client=agent-b/);
  } finally {
    await first.client.close();
    await second.client.close();
    world.cleanup();
  }
});

test('a client that dies mid-request takes the overlay with it', async () => {
  const world = makeWorld();
  world.play('wait');
  const log = path.join(world.root, 'server.log');
  const child = spawn(process.execPath, [path.join(here, 'dying-client.mjs'), log], {
    env: { ...process.env, ...world.env },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  try {
    let out = '';
    child.stdout.on('data', (c) => { out += c; });
    const until = Date.now() + 20000;
    while (!/asked/.test(fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '')) {
      assert.ok(Date.now() < until, 'the server was never asked');
      await sleep(50);
    }
    child.kill('SIGKILL');
    while (!/overlay gone, gone/.test(fs.readFileSync(log, 'utf8'))) {
      assert.ok(Date.now() < until, `the overlay stayed: ${fs.readFileSync(log, 'utf8')}`);
      await sleep(50);
    }
    // And the server ended: the pid the client printed is gone.
    const pid = Number(out.trim());
    assert.ok(pid > 0);
    while (fs.existsSync(`/proc/${pid}`) && !/^State:\s+Z/m.test(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))) {
      assert.ok(Date.now() < until, 'the server kept running');
      await sleep(50);
    }
  } finally {
    child.kill('SIGKILL');
    world.cleanup();
  }
});

test('recent_shots lists the shots newest first with the newest one\'s pictures', async () => {
  const world = makeWorld();
  makeShot(world.shots, '2027-01-05-090000', { app: 'firefox', window: 'Docs' });
  makeShot(world.shots, '2027-01-05-100000', { text: 'Build failed' });
  makeShot(world.shots, '2027-01-05-100000-2', {
    spots: [{ note: 'rename this', text: 'Sve' }, {}],
  });
  // Not shots: a folder of another name, a folder without shot.md, a link
  // to a shot outside the folder.
  fs.mkdirSync(path.join(world.shots, 'holiday'));
  fs.mkdirSync(path.join(world.shots, '2027-01-05-110000'));
  const outside = makeShot(world.root, '2027-01-05-120000');
  fs.symlinkSync(outside, path.join(world.shots, '2027-01-05-120001'));
  const { client } = await connect(world);
  try {
    const result = await client.callTool({ name: 'recent_shots', arguments: {} });
    const [list, newest] = texts(result);
    const order = [...list.matchAll(/^- (\S+ \S+): /gm)].map((m) => m[1]);
    assert.deepEqual(order, ['2027-01-05 10:00:00', '2027-01-05 10:00:00', '2027-01-05 09:00:00']);
    assert.match(list, /100000-2\/shot.md\n(.*\n)*  Spot 1 note: rename this\n  Spot 1 text: Sve\n(.*\n)*  Spot 2 note: none/);
    assert.match(list, /100000\/shot.md\n(.*\n)*  Text in the close-up: Build failed/);
    assert.match(list, /App: firefox\n  Window: Docs/);
    assert.doesNotMatch(list, /110000|120000|120001|holiday/);
    assert.match(newest, /of the shot 2027-01-05-100000-2/);
    assert.equal(images(result).length, 4);

    const named = await client.callTool({ name: 'recent_shots', arguments: { time: '2027-01-05 09:00:00', limit: 1 } });
    assert.equal([...texts(named)[0].matchAll(/^- /gm)].length, 1);
    assert.match(texts(named)[1], /of the shot 2027-01-05-090000/);
    assert.equal(images(named)[1].data, fs.readFileSync(fixturePictures.full).toString('base64'));

    const missing = await client.callTool({ name: 'recent_shots', arguments: { time: '1999-01-01 00:00:00' } });
    assert.equal(missing.isError, true);
    const escaping = await client.callTool({ name: 'recent_shots', arguments: { time: '2027-01-05-120001' } });
    assert.equal(escaping.isError, true);
  } finally {
    await client.close();
    world.cleanup();
  }
});

test('recent_shots with no shots says how to take one', async () => {
  const world = makeWorld();
  const { client } = await connect(world);
  try {
    const result = await client.callTool({ name: 'recent_shots', arguments: {} });
    assert.equal(result.isError, undefined);
    assert.match(texts(result)[0], /no shots yet/);
  } finally {
    await client.close();
    world.cleanup();
  }
});
