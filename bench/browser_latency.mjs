#!/usr/bin/env node
// Latency into a browser: from the producer's write to the frame the page
// gets, beside a reader's latency in the same run.
//
// The producer stamps each frame twice: its first 8 bytes carry
// CLOCK_MONOTONIC nanoseconds (for orvanta-capture --stamped), and a row of
// black and white blocks carries the wall clock in milliseconds, which
// survives the YUV conversion on the way into the browser. The page reads
// the blocks back in every frame it is handed (requestVideoFrameCallback)
// and reports write-to-frame times; the reader reports its own.
//
//   node bench/browser_latency.mjs [--seconds 20] [--browser chromium|firefox] [--build build/default]
//
// Runs in the private desktop session of tests/browser (bus, portal,
// PipeWire, WirePlumber), as the browser tests do.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { HEIGHT, Session, WIDTH, which } from '../tests/browser/session.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : fallback;
};
const seconds = Number(option('--seconds', '20'));
const browser = option('--browser', 'chromium');
const build = path.resolve(option('--build', process.env.ORVANTA_BUILD_DIR || path.join(here, '..', 'build', 'default')));

const BITS = 40;
const BLOCK = 16;
const STAMP_Y = 16;

function percentile(values, fraction) {
  if (!values.length) return 0;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil(fraction * sorted.length) - 1)];
}

// Frames in the relay's pipe format, a few in turn, so a frame is never
// changed while its write is still on its way.
function makeFrames(count) {
  return Array.from({ length: count }, () => {
    const frame = Buffer.alloc(16 + WIDTH * HEIGHT * 4, 0x40);
    frame.writeUInt32LE(0x4f525631, 0);
    frame.writeUInt32LE(WIDTH, 4);
    frame.writeUInt32LE(HEIGHT, 8);
    frame.writeUInt32LE(WIDTH * HEIGHT * 4, 12);
    return frame;
  });
}

function stamp(frame) {
  const pixels = 16;
  frame.writeBigUInt64LE(process.hrtime.bigint(), pixels);
  let ms = BigInt(Date.now()) & ((1n << BigInt(BITS)) - 1n);
  for (let bit = 0; bit < BITS; ++bit, ms >>= 1n) {
    const value = ms & 1n ? 235 : 16;
    for (let y = STAMP_Y; y < STAMP_Y + BLOCK; ++y) {
      const row = pixels + (y * WIDTH + (bit + 1) * BLOCK) * 4;
      frame.fill(value, row, row + BLOCK * 4);
    }
  }
}

const PAGE = `<!doctype html><html><body>
<video id="v" autoplay muted playsinline></video><canvas id="c" width="${(BITS + 2) * BLOCK}" height="${BLOCK}"></canvas>
<script>
(async () => {
  const latencies = [];
  let last = -1;
  let frames = 0;
  const stream = await navigator.mediaDevices.getUserMedia({ video: { width: ${WIDTH}, height: ${HEIGHT} } });
  const video = document.getElementById('v');
  video.srcObject = stream;
  await video.play();
  const context = document.getElementById('c').getContext('2d', { willReadFrequently: true });
  const started = Date.now();
  const onFrame = () => {
    const now = Date.now();
    context.drawImage(video, 0, ${STAMP_Y}, ${(BITS + 2) * BLOCK}, ${BLOCK}, 0, 0, ${(BITS + 2) * BLOCK}, ${BLOCK});
    const row = context.getImageData(0, ${BLOCK / 2}, ${(BITS + 2) * BLOCK}, 1).data;
    let value = 0;
    for (let bit = ${BITS - 1}; bit >= 0; --bit) {
      const x = (bit + 1) * ${BLOCK} + ${BLOCK / 2};
      value = value * 2 + (row[x * 4] > 128 ? 1 : 0);
    }
    ++frames;
    const wall = now % ${2 ** BITS};
    if (value !== last) {
      const latency = (wall - value + ${2 ** BITS}) % ${2 ** BITS};
      if (latency < 10000) latencies.push(latency);
      last = value;
    }
    if (now - started < ${seconds * 1000}) {
      video.requestVideoFrameCallback(onFrame);
    } else {
      fetch('/result', { method: 'POST', body: JSON.stringify({ latencies, frames }) });
    }
  };
  video.requestVideoFrameCallback(onFrame);
})().catch((error) => fetch('/result', { method: 'POST', body: JSON.stringify({ error: String(error) }) }));
</script></body></html>`;

async function main() {
  const session = new Session(build);
  try {
    await session.startDesktop();
    session.start('lens', path.join(build, 'bin', 'orvanta-lens'));
    await session.waitFor('the camera node', () => /Orvanta Camera/.test(session.run(which('pw-cli'), ['ls', 'Node']).stdout || ''));
    const relay = session.start('relay', path.join(build, 'bin', 'orvanta-relay'), ['stream']);
    const frames = makeFrames(4);
    let running = true;
    relay.on('exit', () => (running = false));
    // 30 frames a second; a stall (this process blocked) is not caught up
    // with a burst, and every frame yields to the event loop.
    (async () => {
      let due = process.hrtime.bigint();
      for (let index = 0; running; ++index) {
        const frame = frames[index % frames.length];
        stamp(frame);
        await new Promise((resolve) => relay.stdin.write(frame, resolve));
        due += 33_333_333n;
        const now = process.hrtime.bigint();
        if (due < now) due = now;
        await new Promise((resolve) => setTimeout(resolve, Number(due - now) / 1e6));
      }
    })();
    await session.waitFor("the producer's frames in the camera", () =>
      /"lastFramePlaceholder":false/.test(
        session.run(path.join(build, 'bin', 'orvanta-capture'), ['--frames', '3', '--timeout', '10']).stdout || ''));

    let deliver;
    const reported = new Promise((resolve) => (deliver = resolve));
    const server = http.createServer((request, response) => {
      if (request.method === 'POST') {
        let body = '';
        request.on('data', (chunk) => (body += chunk));
        request.on('end', () => {
          response.end('ok');
          deliver(JSON.parse(body));
        });
        return;
      }
      response.setHeader('content-type', 'text/html');
      response.end(PAGE);
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const url = `http://127.0.0.1:${server.address().port}/`;

    const reader = spawn(path.join(build, 'bin', 'orvanta-capture'),
      ['--stamped', '--frames', '0', '--duration', String(seconds), '--timeout', '60'], { env: session.env });
    const readerEnded = new Promise((resolve) => reader.once('exit', resolve));
    let readerOut = '';
    reader.stdout.on('data', (chunk) => (readerOut += chunk));
    reader.stderr.on('data', (chunk) => (readerOut += chunk));

    if (browser === 'firefox') {
      const profile = path.join(session.root, 'firefox-profile');
      fs.mkdirSync(profile);
      fs.writeFileSync(path.join(profile, 'user.js'),
        'user_pref("media.webrtc.camera.allow-pipewire", true);\nuser_pref("media.navigator.permission.disabled", true);\n');
      session.start('firefox', which('xvfb-run'), ['-a', '-s', '-screen 0 1280x800x24', which('firefox-esr'),
        '--no-remote', '--profile', profile, url]);
    } else {
      session.start('chromium', which('chromium'), ['--headless=new', '--no-sandbox', '--disable-gpu',
        '--use-fake-ui-for-media-stream', '--enable-features=WebRtcPipeWireCamera', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
        `--user-data-dir=${path.join(session.root, 'profile')}`, url]);
    }
    const result = await Promise.race([reported,
      new Promise((_, reject) => setTimeout(() => reject(new Error(`no report from the page\n${session.explain([browser, 'portal', 'relay'])}`)), (seconds + 60) * 1000))]);
    server.close();
    await readerEnded;
    if (result.error) throw new Error(result.error);
    const summary = JSON.parse(readerOut.trim().split('\n').filter((line) => line.startsWith('{')).pop() || '{}');
    const row = {
      browser,
      seconds,
      browserFrames: result.frames,
      stampedFrames: result.latencies.length,
      browserP50Ms: percentile(result.latencies, 0.5),
      browserP99Ms: percentile(result.latencies, 0.99),
      readerP50Ms: Number((summary.latencyP50Ms ?? 0).toFixed(1)),
      readerP99Ms: Number((summary.latencyP99Ms ?? 0).toFixed(1)),
    };
    console.log(JSON.stringify(row));
  } finally {
    await session.stop();
    session.remove();
  }
}

main().catch((error) => {
  console.error(`browser_latency: ${error.message}`);
  process.exit(1);
});
