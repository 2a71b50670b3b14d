// The host application sample: runs inside Orvanta.app with node as its
// executable. It activates the camera through orvanta-bridge, waits until the
// camera enumerates, and streams a moving test pattern at 30 frames a second
// in a paced loop until Ctrl-C or SIGTERM, then closes the stream (the relay
// stops in order) and exits 0.
//
//   Orvanta.app/Contents/MacOS/node Orvanta.app/Contents/Resources/host/main.mjs [--seconds N]
import { activate, hostInfo, status, openCamera, WIDTH, HEIGHT, FRAME_BYTES } from 'orvanta-bridge';

const FPS = 30;
const log = (text) => console.log(`host: ${text}`);

function argument(name, fallback) {
  const at = process.argv.indexOf(name);
  return at >= 0 && at + 1 < process.argv.length ? Number(process.argv[at + 1]) : fallback;
}

async function waitForCamera(seconds) {
  const deadline = Date.now() + seconds * 1000;
  while (Date.now() < deadline) {
    if ((await status()).state === 'ready') return;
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

async function stream(seconds) {
  const camera = openCamera({ fps: FPS });
  camera.on('status', (line) => log(`relay ${line.state}: ${line.message}`));
  let stopped = false;
  const stop = () => { stopped = true; };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
  // A relay that fails ends the loop; close() then rejects with its error.
  camera.on('error', stop);
  if (seconds > 0) setTimeout(stop, seconds * 1000).unref();

  // Two frames, drawn alternately: the pipe may still hold the other one.
  const frames = [Buffer.alloc(FRAME_BYTES), Buffer.alloc(FRAME_BYTES)];
  for (let index = 0; !stopped; index++) {
    const frame = frames[index % 2];
    drawFrame(frame, index);
    await camera.send(frame);
    if (!stopped) await camera.sleepUntilNextFrame();
  }
  return camera.close();
}

async function main() {
  const info = hostInfo();
  log(`running in ${info.bundlePath} (${info.bundleIdentifier || 'no bundle identifier'})`);
  const outcome = await activate({ onStatus: (state, message) => log(`activation ${state}: ${message}`) });
  if (outcome === 'reboot-required') log('the new camera takes over once nobody uses the old one');
  await waitForCamera(30);
  log('camera enumerates; streaming');
  const dropped = await stream(argument('--seconds', 0));
  log(`${dropped} frames dropped`);
  log('stopped');
}

main().then(() => process.exit(0), (error) => {
  log(`error: ${error.message}${error.code ? ` (${error.code})` : ''}`);
  process.exit(1);
});
