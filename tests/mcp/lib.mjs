// Shared by the tests that drive `peekaroo mcp` with real MCP clients.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const binary = process.env.PEEKAROO_BINARY;
if (!binary) throw new Error('PEEKAROO_BINARY must name the peekaroo binary');
export const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceRoot = path.resolve(here, '..', '..');
// Real pictures of a shot: the demo's full.png and crop.png.
export const fixturePictures = {
  full: path.join(sourceRoot, 'docs', 'demo-full.png'),
  crop: path.join(sourceRoot, 'docs', 'demo-crop.png'),
};

// A home of its own: the settings put shots in `shots`, and the test
// pointer (PEEKAROO_MCP_TEST_POINTER) plays the script in `script`.
export function makeWorld() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'peekaroo-mcp-'));
  const shots = path.join(root, 'shots');
  const config = path.join(root, 'config');
  fs.mkdirSync(shots);
  fs.mkdirSync(path.join(config, 'Peekaroo'), { recursive: true });
  fs.writeFileSync(path.join(config, 'Peekaroo', 'settings.json'), JSON.stringify({ folder: shots }));
  const script = path.join(root, 'script');
  return {
    root,
    shots,
    script,
    env: {
      PATH: process.env.PATH ?? '/usr/bin:/bin',
      HOME: root,
      XDG_CONFIG_HOME: config,
      XDG_RUNTIME_DIR: root,
      PEEKAROO_MCP_TEST_POINTER: script,
      ...(process.env.TSAN_OPTIONS ? { TSAN_OPTIONS: process.env.TSAN_OPTIONS } : {}),
      ASAN_OPTIONS: 'detect_leaks=1',
    },
    play(...lines) {
      fs.writeFileSync(script, lines.join('\n') + '\n');
    },
    cleanup() {
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

// A shot folder as the shot writer leaves it.
export function makeShot(folder, name, { spots = [], text = '', app = 'xterm', window = 'make' } = {}) {
  const dir = path.join(folder, name);
  fs.mkdirSync(dir);
  fs.copyFileSync(fixturePictures.full, path.join(dir, 'full.png'));
  fs.copyFileSync(fixturePictures.crop, path.join(dir, 'crop.png'));
  const when = `${name.slice(0, 10)} ${name.slice(11, 13)}:${name.slice(13, 15)}:${name.slice(15, 17)}`;
  let md = [
    '# Peekaroo',
    'The user pointed at part of their screen and pasted this path so you can see what they mean.',
    'Open crop.png first (sharp close-up, the pointed-at part is outlined), then full.png (whole screen, the pointed-at part is outlined and the rest is dimmed).',
    '',
    `- Close-up: ${dir}/crop.png`,
    `- Whole screen: ${dir}/full.png`,
    `- When: ${when}`,
    `- App: ${app}`,
    `- Window: ${window}`,
    '- Region in full.png (pixels): x 10, y 20, w 300, h 40 of 1920x1080',
    '',
  ].join('\n');
  if (text) md += `\nText in the close-up:\n\`\`\`\n${text}\n\`\`\`\n`;
  if (spots.length) {
    md += `\nThe user marked ${spots.length} spots, numbered in the pictures. crop.png shows them all; each has its own close-up below.\n`;
    spots.forEach((spot, i) => {
      const n = i + 1;
      fs.copyFileSync(fixturePictures.crop, path.join(dir, `crop-${n}.png`));
      md += `\n## Spot ${n}\n- Close-up: ${dir}/crop-${n}.png\n- Region in full.png (pixels): x ${n}, y 2, w 3, h 4 of 1920x1080\n- Region in crop-${n}.png (pixels): x 1, y 2, w 3, h 4 of 772x236\n`;
      md += spot.note ? `- Note, as the user typed it:\n${spot.note.split('\n').map((l) => `> ${l}`).join('\n')}\n` : '- Note: none\n';
      if (spot.text) md += `\nText in spot ${n}:\n\`\`\`\n${spot.text}\n\`\`\`\n`;
    });
  }
  fs.writeFileSync(path.join(dir, 'shot.md'), md);
  return dir;
}

// An SDK client connected to a new server; the server's standard error is
// kept for what the test pointer says of the screen.
export async function connect(world, { name = 'test-agent', env = {} } = {}) {
  const transport = new StdioClientTransport({
    command: binary,
    args: ['mcp'],
    env: { ...world.env, ...env },
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.on('data', (chunk) => {
    stderr += chunk.toString();
  });
  const client = new Client({ name, version: '1.0.0' });
  await client.connect(transport);
  return {
    client,
    transport,
    stderr: () => stderr,
    async waitFor(pattern, ms = 20000) {
      const until = Date.now() + ms;
      while (!pattern.test(stderr)) {
        if (Date.now() > until) throw new Error(`the server never said ${pattern}; it said:\n${stderr}`);
        await new Promise((r) => setTimeout(r, 50));
      }
    },
  };
}

export const texts = (result) => result.content.filter((c) => c.type === 'text').map((c) => c.text);
export const images = (result) => result.content.filter((c) => c.type === 'image');
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
