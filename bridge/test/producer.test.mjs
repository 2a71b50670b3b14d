// The package's camera producer against a running orvanta-lens, in private
// runtime and state directories: what reaches a reader, back-pressure, refused
// frames, and how a failing relay surfaces.
import { test, describe, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { Readable } from 'node:stream';
import { pipeline } from 'node:stream/promises';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { Run, WATCHDOG_MS } from '../test-fixtures/run.mjs';
import { openCamera as open, status, FRAME_BYTES } from '../index.mjs';

const build = process.env.ORVANTA_BUILD_DIR;
assert.ok(build, 'ORVANTA_BUILD_DIR names the build directory');
const relayPath = path.join(build, 'bin', 'orvanta-relay');

// RGBA in, BGRA out, alpha unchanged.
function bgra(rgba) {
  const out = Buffer.alloc(rgba.length);
  for (let i = 0; i < rgba.length; i += 4) {
    out[i] = rgba[i + 2]; out[i + 1] = rgba[i + 1]; out[i + 2] = rgba[i]; out[i + 3] = rgba[i + 3];
  }
  return out;
}

// Under a watchdog: a relay that stops reading would hold send() forever.
describe('openCamera()', { timeout: 4 * WATCHDOG_MS }, () => {
  let root;
  let lens;
  // A failed test's relay would keep this process alive: each is ended after it.
  const opened = [];
  const openCamera = (options) => { const camera = open(options); opened.push(camera); return camera; };
  afterEach(() => { for (const camera of opened.splice(0)) camera.destroy(); });

  before(async () => {
    root = fs.mkdtempSync(path.join(os.tmpdir(), 'orvanta-producer-'));
    // The relays the producer starts inherit these.
    process.env.XDG_RUNTIME_DIR = path.join(root, 'run');
    process.env.XDG_STATE_HOME = path.join(root, 'state');
    fs.mkdirSync(process.env.XDG_RUNTIME_DIR, { mode: 0o700 });
    lens = new Run(path.join(build, 'bin', 'orvanta-lens'), [], process.env, { parse: (line) => line, watchdog: 10 * WATCHDOG_MS });
    // The device enumerates once the lens has published it; the Run's watchdog bounds this.
    while ((await status({ relayPath })).state !== 'ready') assert.equal(lens.child.exitCode, null, lens.stderr);
  });
  after(async () => {
    lens.child.kill('SIGTERM');
    await lens.end();
    fs.rmSync(root, { recursive: true, force: true });
  });

  test('frames of every accepted type reach a reader byte-exact as BGRA', async () => {
    const camera = openCamera({ relayPath, fps: 30 });
    const types = [
      ['Buffer', (memory) => Buffer.from(memory, 8, FRAME_BYTES)],
      ['Uint8Array', (memory) => new Uint8Array(memory, 8, FRAME_BYTES)],
      ['Uint8ClampedArray', (memory) => new Uint8ClampedArray(memory, 8, FRAME_BYTES)],
    ];
    for (const [name, make] of types) {
      // A view into a larger buffer, so offsets are honoured too.
      const memory = new ArrayBuffer(FRAME_BYTES + 8);
      crypto.randomFillSync(new Uint8Array(memory));
      const frame = make(memory);
      const raw = path.join(root, `${name}.raw`);
      const reader = new Run(path.join(build, 'bin', 'orvanta-capture'), ['--frames', '20', '--raw', raw, '--timeout', '30'],
        process.env, { parse: (line) => line });
      // Paced until the reader has its frames: its last one is this frame.
      while (reader.child.exitCode === null) {
        await camera.send(frame);
        await Promise.race([camera.sleepUntilNextFrame(), reader.exited]);
      }
      assert.equal((await reader.end()).code, 0, reader.stderr);
      const size = fs.statSync(raw).size;
      assert.equal(size % FRAME_BYTES, 0);
      const last = Buffer.alloc(FRAME_BYTES);
      const fd = fs.openSync(raw, 'r');
      fs.readSync(fd, last, 0, FRAME_BYTES, size - FRAME_BYTES);
      fs.closeSync(fd);
      fs.rmSync(raw);
      assert.ok(last.equals(bgra(frame)), `${name}: the reader's last frame is the frame sent, as BGRA`);
    }
    assert.equal(typeof await camera.close(), 'number');
  });

  test('writing faster than 30 fps: memory stays bounded and the drops are reported', async () => {
    const camera = openCamera({ relayPath });
    const statuses = [];
    camera.on('status', (line) => statuses.push(line));
    const frame = Buffer.alloc(FRAME_BYTES, 0x80);
    let refusals = 0;
    let most = 0;
    for (let i = 0; i < 90; i++) {
      const more = camera.write(frame);
      most = Math.max(most, camera.writableLength + camera.relay.stdin.writableLength);
      if (!more) { refusals++; await once(camera, 'drain'); }
    }
    // One frame in the stream's buffer, one in the relay's pipe, with their headers.
    assert.ok(most <= 2 * (FRAME_BYTES + 16), `at most two frames held, not ${most} bytes`);
    assert.ok(refusals > 0, 'write() asked the writer to wait');
    const dropped = await camera.close();
    assert.ok(dropped > 0, 'frames written faster than the camera takes them are dropped');
    assert.deepEqual(statuses.map((line) => line.state), ['streaming', 'stopped']);
    assert.equal(statuses.at(-1).message, `Producer stopped; ${dropped} frames dropped.`);
  });

  test('a frame of another size is refused by send(), anything but bytes by write(), before the relay sees anything', async () => {
    const camera = openCamera({ relayPath });
    const statuses = [];
    camera.on('status', (line) => statuses.push(line));
    // write() takes the byte stream in chunks of any size (below); send() takes frames.
    const refused = [
      [Buffer.alloc(0), RangeError, 'ERR_ORVANTA_FRAME_SIZE', false],
      [Buffer.alloc(FRAME_BYTES - 1), RangeError, 'ERR_ORVANTA_FRAME_SIZE', false],
      [new Uint8Array(FRAME_BYTES + 4), RangeError, 'ERR_ORVANTA_FRAME_SIZE', false],
      [new Uint8ClampedArray(1280 * 720 * 3), RangeError, 'ERR_ORVANTA_FRAME_SIZE', false],
      [new Uint16Array(FRAME_BYTES / 2), TypeError, 'ERR_INVALID_ARG_TYPE', true],
      ['x'.repeat(FRAME_BYTES), TypeError, 'ERR_INVALID_ARG_TYPE', true],
    ];
    for (const [frame, type, code, byWrite] of refused) {
      if (byWrite) assert.throws(() => camera.write(frame), (error) => error.constructor === type && error.code === code);
      await assert.rejects(camera.send(frame), (error) => error.constructor === type && error.code === code);
    }
    // Any byte written would be a bad header: the relay would exit 4 and close() reject.
    assert.equal(await camera.close(), 0);
    assert.deepEqual(statuses.map((line) => [line.state, line.message]),
      [['streaming', 'Producer sink opened.'], ['stopped', 'Producer stopped; 0 frames dropped.']]);
  });

  test('a relay killed mid-stream surfaces as an error with its code', async () => {
    const camera = openCamera({ relayPath });
    await once(camera, 'status');
    await camera.send(Buffer.alloc(FRAME_BYTES));
    process.kill(camera.relay.pid, 'SIGKILL');
    const [error] = await once(camera, 'error');
    assert.deepEqual([error.code, error.signal], ['ERR_ORVANTA_RELAY_KILLED', 'SIGKILL']);
    await assert.rejects(camera.close(), (thrown) => thrown === error);
  });

  test('send() resolves once the pipe has the whole frame: the caller may then reuse its buffer', async () => {
    // A stand-in relay that reads nothing until told, then keeps what it got.
    const go = path.join(root, 'reuse-go');
    const got = path.join(root, 'reuse-got');
    const fake = path.join(root, 'relay-reuse');
    fs.writeFileSync(fake, `#!/bin/sh\nwhile [ ! -e '${go}' ]; do sleep 0.01; done\ncat > '${got}'\n` +
      `echo '{"state":"stopped","deviceName":"Orvanta Camera","message":"Producer stopped; 0 frames dropped."}'\n`, { mode: 0o755 });
    const camera = openCamera({ relayPath: fake });
    const frame = Buffer.alloc(FRAME_BYTES, 0x11);
    // The caller draws its next frame as soon as send() resolves.
    const sent = camera.send(frame).then(() => frame.fill(0x22));
    // A send() that does not wait for the relay has resolved by now.
    await new Promise((resolve) => setImmediate(resolve));
    fs.writeFileSync(go, '');
    await sent;
    assert.equal(await camera.close(), 0);
    const received = fs.readFileSync(got);
    assert.equal(received.length, 16 + FRAME_BYTES);
    assert.ok(received.subarray(16).equals(Buffer.alloc(FRAME_BYTES, 0x11)), 'the relay got the frame as it was sent');
  });

  // A stand-in relay that keeps what it reads and stops as the real one does.
  const keepingRelay = (name) => {
    const got = path.join(root, `${name}-got`);
    const fake = path.join(root, `relay-${name}`);
    fs.writeFileSync(fake, `#!/bin/sh\ncat > '${got}'\n` +
      `echo '{"state":"stopped","deviceName":"Orvanta Camera","message":"Producer stopped; 0 frames dropped."}'\n`, { mode: 0o755 });
    return { fake, got };
  };
  const threeFrames = () => [0x11, 0x22, 0x33].map((fill) => {
    const frame = Buffer.alloc(FRAME_BYTES, fill);
    crypto.randomFillSync(frame, 0, 4096);  // no two frames alike, not even their first bytes
    return frame;
  });
  const HEADER = Buffer.from([0x31, 0x56, 0x52, 0x4f, 0x00, 0x05, 0, 0, 0xd0, 0x02, 0, 0, 0x00, 0x40, 0x38, 0x00]);
  // Each frame behind its header: what the relay must read.
  const framed = (frames) => Buffer.concat(frames.flatMap((frame) => [HEADER, frame]));
  // The bytes cut at `sizes` in turn, the last size repeated.
  const chunked = (bytes, sizes) => {
    const chunks = [];
    for (let at = 0, i = 0; at < bytes.length; i++) {
      const size = sizes[Math.min(i, sizes.length - 1)];
      chunks.push(bytes.subarray(at, at + size));
      at += size;
    }
    return chunks;
  };

  test('a byte stream of frames in chunks of any size reaches the relay as whole frames behind their headers', async () => {
    const frames = threeFrames();
    const bytes = Buffer.concat(frames);
    const cases = [
      ['64 KiB', [64 * 1024]],
      ['odd sizes', [1, 1000, 4095, 777_777]],
      ['a frame and a byte', [FRAME_BYTES + 1]],
      ['two and a half frames, then the rest', [FRAME_BYTES * 2.5]],
      ['a frame at a time', [FRAME_BYTES]],
      ['all at once', [bytes.length]],
    ];
    for (const [name, sizes] of cases) {
      const { fake, got } = keepingRelay(name.replace(/\W/g, '-'));
      await pipeline(Readable.from(chunked(bytes, sizes)), openCamera({ relayPath: fake }));
      assert.ok(fs.readFileSync(got).equals(framed(frames)), `${name}: the relay read each frame whole, behind its header`);
    }
    // As a file reads: fs streams deliver 64 KiB chunks.
    const file = path.join(root, 'frames.rgba');
    fs.writeFileSync(file, bytes);
    const { fake, got } = keepingRelay('file');
    await pipeline(fs.createReadStream(file), openCamera({ relayPath: fake }));
    assert.ok(fs.readFileSync(got).equals(framed(frames)), 'a piped file reaches the relay frame by frame');
  });

  test('a piped file of frames streams through the real relay, which reads every header and payload whole', async () => {
    const frames = threeFrames();
    const file = path.join(root, 'stream.rgba');
    fs.writeFileSync(file, Buffer.concat(frames));
    const camera = openCamera({ relayPath });
    const statuses = [];
    camera.on('status', (line) => statuses.push(line));
    // A torn header or payload would end the relay with exit 4 and reject this.
    await pipeline(fs.createReadStream(file), camera);
    assert.deepEqual(statuses.map((line) => line.state), ['streaming', 'stopped'], JSON.stringify(statuses));
    assert.equal(statuses.at(-1).message, `Producer stopped; ${camera.dropped} frames dropped.`);
  });

  test('a stream that ends inside a frame sends the whole frames and fails naming the rest', async () => {
    const frames = threeFrames();
    const { fake, got } = keepingRelay('torn');
    const bytes = Buffer.concat([...frames.slice(0, 2), frames[2].subarray(0, 100_000)]);
    await assert.rejects(pipeline(Readable.from(chunked(bytes, [64 * 1024])), openCamera({ relayPath: fake })),
      (error) => error instanceof RangeError && error.code === 'ERR_ORVANTA_FRAME_SIZE' && /100000 bytes into a frame/.test(error.message));
    assert.ok(fs.readFileSync(got).equals(framed(frames.slice(0, 2))), 'the relay read the two whole frames and nothing more');
  });

  test('a relay failing mid-stream errors the stream with the cause it named, not its final count', async () => {
    const line = (state, message) => `echo '${JSON.stringify({ state, deviceName: 'Orvanta Camera', message })}'`;
    const cases = [
      [3, [line('error', 'Camera device went away.'), line('error', 'Producer stopped; 7 frames dropped.')],
        'ERR_ORVANTA_NO_SINK', 'Camera device went away.', 7],
      [4, [line('error', 'Truncated frame payload.'), line('error', 'Producer stopped; 0 frames dropped.')],
        'ERR_ORVANTA_BAD_FRAME', 'Truncated frame payload.', 0],
      // Two failures: the first is the cause, what followed only its consequence.
      [3, [line('error', 'Camera device went away.'), line('unavailable', 'Camera service refused the connection.'),
        line('error', 'Producer stopped; 1 frames dropped.')],
      'ERR_ORVANTA_NO_SINK', 'Camera device went away.', 1],
      // The relay names no cause of its own for this one.
      [5, [line('error', 'Producer stopped; 2 frames dropped.')],
        'ERR_ORVANTA_NO_FRAME_BUFFER', 'A camera frame buffer could not be made.', 2],
    ];
    for (const [index, [exit, lines, code, message, dropped]] of cases.entries()) {
      const fake = path.join(root, `relay-midstream-${index}`);
      fs.writeFileSync(fake, ['#!/bin/sh', line('streaming', 'Producer sink opened.'), 'head -c 1000 > /dev/null',
        ...lines, `exit ${exit}`, ''].join('\n'), { mode: 0o755 });
      const camera = openCamera({ relayPath: fake });
      const failed = once(camera, 'error');
      camera.write(Buffer.alloc(FRAME_BYTES));
      const [error] = await failed;
      assert.deepEqual([error.code, error.exitCode, error.message, error.dropped], [code, exit, message, dropped]);
      await assert.rejects(camera.close(), (thrown) => thrown === error);
    }
  });

  test('each relay exit code names its cause', async () => {
    const cases = [
      [2, 'ERR_ORVANTA_NO_DEVICE'],
      [3, 'ERR_ORVANTA_NO_SINK'],
      [4, 'ERR_ORVANTA_BAD_FRAME'],
      [5, 'ERR_ORVANTA_NO_FRAME_BUFFER'],
    ];
    for (const [exit, code] of cases) {
      // A stand-in relay that fails the way the real one does for this code.
      const fake = path.join(root, `relay-${exit}`);
      fs.writeFileSync(fake, `#!/bin/sh\necho '{"state":"error","deviceName":"Orvanta Camera","message":"failed ${exit}"}'\nexit ${exit}\n`,
        { mode: 0o755 });
      const camera = openCamera({ relayPath: fake });
      // In flight when the relay exits: it never reads, so the pipe cannot take the frame.
      const inFlight = camera.send(Buffer.alloc(FRAME_BYTES)).then(() => 'resolved', (thrown) => thrown);
      const [error] = await once(camera, 'error');
      assert.deepEqual([error.code, error.exitCode, error.message], [code, exit, `failed ${exit}`]);
      assert.equal(await inFlight, error, 'a frame the relay never took is not reported as sent');
      // Afterwards the paced-loop calls report the relay's error, not the stream's.
      await assert.rejects(camera.send(Buffer.alloc(FRAME_BYTES)), (thrown) => thrown === error);
      await assert.rejects(camera.close(), (thrown) => thrown === error);
    }
  });
});
