// The host application sample: runs inside Orvanta.app with node as its
// executable. It activates the camera through orvanta-bridge, waits until the
// camera enumerates, and streams a moving test pattern through
// `orvanta-relay stream` at 30 frames a second until Ctrl-C or SIGTERM, then
// stops the relay and exits 0.
//
//   Orvanta.app/Contents/MacOS/node Orvanta.app/Contents/Resources/host/main.mjs [--seconds N]
import { spawn, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';
import readline from 'node:readline';
import { once } from 'node:events';

const require = createRequire(import.meta.url);
const contents = path.resolve(path.dirname(process.execPath), '..');
const bridge = require(path.join(contents, 'Resources', 'orvanta-bridge.node'));

const WIDTH = 1280;
const HEIGHT = 720;
const FRAME_BYTES = WIDTH * HEIGHT * 4;
const FPS = 30;
const log = (text) => console.log(`host: ${text}`);

function argument(name, fallback) {
  const at = process.argv.indexOf(name);
  return at >= 0 && at + 1 < process.argv.length ? Number(process.argv[at + 1]) : fallback;
}

// --- Activation ---

function activate() {
  return new Promise((resolve, reject) => {
    // The addon never keeps the event loop alive; this does, until the answer.
    const waiting = setInterval(() => {}, 1000);
    bridge.activate((state, message) => {
      log(`activation ${state}: ${message}`);
      if (state === 'awaiting-approval') return;
      clearInterval(waiting);
      if (state === 'error') reject(new Error(message)); else resolve(state);
    });
  });
}

async function waitForCamera(relay, seconds) {
  const deadline = Date.now() + seconds * 1000;
  while (Date.now() < deadline) {
    const status = spawnSync(relay, ['status'], { encoding: 'utf8' });
    const line = status.stdout.trim().split('\n').pop();
    if (line && JSON.parse(line).state === 'ready') return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error('the camera did not enumerate');
}

// --- Drawing ---

const FONT = {  // 5 x 7 digits and a colon, one string per row
  0: ['01110', '10001', '10011', '10101', '11001', '10001', '01110'],
  1: ['00100', '01100', '00100', '00100', '00100', '00100', '01110'],
  2: ['01110', '10001', '00001', '00010', '00100', '01000', '11111'],
  3: ['11110', '00001', '00001', '01110', '00001', '00001', '11110'],
  4: ['00010', '00110', '01010', '10010', '11111', '00010', '00010'],
  5: ['11111', '10000', '11110', '00001', '00001', '10001', '01110'],
  6: ['00110', '01000', '10000', '11110', '10001', '10001', '01110'],
  7: ['11111', '00001', '00010', '00100', '01000', '01000', '01000'],
  8: ['01110', '10001', '10001', '01110', '10001', '10001', '01110'],
  9: ['01110', '10001', '10001', '01111', '00001', '00010', '01100'],
  ':': ['00000', '01100', '01100', '00000', '01100', '01100', '00000'],
  '.': ['00000', '00000', '00000', '00000', '00000', '01100', '01100'],
  ' ': ['00000', '00000', '00000', '00000', '00000', '00000', '00000'],
};
const WHITE = Buffer.from([255, 255, 255, 255]);
const BLACK = Buffer.from([0, 0, 0, 255]);

function fillRect(frame, x, y, w, h, pixel) {
  for (let row = y; row < y + h; row++) {
    const start = (row * WIDTH + x) * 4;
    frame.fill(pixel, start, start + w * 4);
  }
}

function drawText(frame, text, x, y, scale) {
  fillRect(frame, x - scale, y - scale, (text.length * 6 + 1) * scale, 9 * scale, BLACK);
  for (const [index, character] of [...text].entries()) {
    const glyph = FONT[character] ?? FONT[' '];
    glyph.forEach((bits, row) => {
      [...bits].forEach((bit, column) => {
        if (bit === '1') fillRect(frame, x + (index * 6 + column) * scale, y + row * scale, scale, scale, WHITE);
      });
    });
  }
}

// Colour bars twice as wide as the frame; each frame shows a window that moves.
const BARS = (() => {
  const colours = [[255, 255, 255], [255, 255, 0], [0, 255, 255], [0, 255, 0], [255, 0, 255], [255, 0, 0], [0, 0, 255], [40, 40, 40]];
  const row = Buffer.alloc(WIDTH * 2 * 4);
  for (let x = 0; x < WIDTH * 2; x++) {
    const [r, g, b] = colours[Math.floor(x / (WIDTH / colours.length)) % colours.length];
    row.set([r, g, b, 255], x * 4);
  }
  return row;
})();

function drawFrame(frame, index) {
  const shift = (index * 8) % WIDTH;
  for (let y = 0; y < HEIGHT; y++) {
    const offset = (shift + Math.floor(y / 4)) % WIDTH;
    BARS.copy(frame, y * WIDTH * 4, offset * 4, (offset + WIDTH) * 4);
  }
  const now = new Date();
  const clock = `${String(now.getHours()).padStart(2, '0')}:${String(now.getMinutes()).padStart(2, '0')}:` +
    `${String(now.getSeconds()).padStart(2, '0')}.${String(now.getMilliseconds()).padStart(3, '0')}`;
  drawText(frame, String(index).padStart(6, '0'), 80, 520, 12);
  drawText(frame, clock, 80, 80, 8);
  // The write time on CLOCK_MONOTONIC, for readers that measure latency.
  frame.writeBigUInt64LE(process.hrtime.bigint(), 0);
}

// --- Streaming ---

const HEADER = Buffer.alloc(16);
HEADER.writeUInt32LE(0x4F525631, 0);
HEADER.writeUInt32LE(WIDTH, 4);
HEADER.writeUInt32LE(HEIGHT, 8);
HEADER.writeUInt32LE(FRAME_BYTES, 12);

async function stream(relayPath, seconds) {
  // The relay gets a process group of its own, so that a Ctrl-C at the
  // terminal reaches only this process: the host ends the stream by closing
  // the relay's input, and the relay reports "stopped" and exits.
  const relay = spawn(relayPath, ['stream'], { stdio: ['pipe', 'pipe', 'inherit'], detached: true });
  let stopped = false;
  let finalLine = null;
  readline.createInterface({ input: relay.stdout }).on('line', (text) => {
    const line = JSON.parse(text);
    log(`relay ${line.state}: ${line.message}`);
    if (line.state === 'stopped' || line.state === 'error') finalLine = line;
  });
  // After its output is read to the end, so the final line has been seen.
  const closed = once(relay, 'close');
  const stop = () => { stopped = true; };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
  // A relay that ends early breaks the pipe; its exit code and final line say why.
  relay.stdin.on('error', stop);
  const writable = () => new Promise((resolve) => {
    const done = () => { relay.stdin.off('drain', done); relay.stdin.off('close', done); resolve(); };
    relay.stdin.on('drain', done);
    relay.stdin.on('close', done);
  });
  if (seconds > 0) setTimeout(stop, seconds * 1000).unref();

  // Two frames, written alternately: the pipe may still hold the other one.
  const frames = [Buffer.alloc(FRAME_BYTES), Buffer.alloc(FRAME_BYTES)];
  const start = process.hrtime.bigint();
  for (let index = 0; !stopped && !relay.stdin.destroyed; index++) {
    const frame = frames[index % 2];
    drawFrame(frame, index);
    relay.stdin.write(HEADER);
    // Back-pressure: never queue without bound in JavaScript.
    if (!relay.stdin.write(frame)) await writable();
    const due = start + BigInt(Math.round(((index + 1) * 1e9) / FPS));
    const wait = Number(due - process.hrtime.bigint()) / 1e6;
    if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait));
  }
  relay.stdin.end();
  const [code] = await closed;
  return { code, finalLine };
}

async function main() {
  const info = bridge.hostInfo();
  log(`running in ${info.bundlePath} (${info.bundleIdentifier || 'no bundle identifier'})`);
  const relay = path.join(info.bundlePath, 'Contents', 'MacOS', 'orvanta-relay');
  const outcome = await activate();
  if (outcome === 'reboot-required') log('the new camera takes over once nobody uses the old one');
  await waitForCamera(relay, 30);
  log('camera enumerates; streaming');
  const { code, finalLine } = await stream(relay, argument('--seconds', 0));
  if (code !== 0 || finalLine?.state !== 'stopped') {
    throw new Error(`the relay ended with ${code}${finalLine ? `: ${finalLine.message}` : ''}`);
  }
  log('stopped');
}

main().then(() => process.exit(0), (error) => {
  log(`error: ${error.message}`);
  process.exit(1);
});
