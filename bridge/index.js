'use strict';
// The host's JavaScript API around the native addon: promise-based
// activation, status and deactivation through the bundle's relay, and a
// camera producer that streams RGBA frames through `orvanta-relay stream`.
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const readline = require('node:readline');
const { Writable } = require('node:stream');

const WIDTH = 1280;
const HEIGHT = 720;
const FRAME_BYTES = WIDTH * HEIGHT * 4;

// --- The native addon ---

// Where the addon is looked for, in order: the host app's bundle, the build
// tree named by ORVANTA_BUILD_DIR, the copy packed with this package, the
// repository's default build.
function addonCandidates() {
  const contents = path.resolve(path.dirname(process.execPath), '..');
  const list = [path.join(contents, 'Resources', 'orvanta-bridge.node')];
  if (process.env.ORVANTA_BUILD_DIR) list.push(path.join(process.env.ORVANTA_BUILD_DIR, 'lib', 'orvanta-bridge.node'));
  list.push(path.join(__dirname, 'build', 'orvanta-bridge.node'));
  list.push(path.join(__dirname, '..', 'build', 'default', 'lib', 'orvanta-bridge.node'));
  return list;
}

const candidates = addonCandidates();
const found = candidates.find((candidate) => fs.existsSync(candidate));
if (!found) {
  const error = new Error(`orvanta-bridge.node was not found; looked in: ${candidates.join(', ')}`);
  error.code = 'ERR_ORVANTA_ADDON_NOT_FOUND';
  throw error;
}
const addon = require(found);

// --- Shared helpers ---

function codedError(Type, message, code, extra) {
  const error = new Type(message);
  error.code = code;
  return Object.assign(error, extra);
}

function abortError(signal) {
  return codedError(Error, 'The operation was aborted', 'ABORT_ERR', { name: 'AbortError', cause: signal.reason });
}

// A ref'd handle: the addon's callback never keeps the event loop alive.
function keepAlive() {
  const timer = setInterval(() => {}, 1 << 30);
  return () => clearInterval(timer);
}

// The system's descriptions name the cause; the code says it for programs.
function requestErrorCode(message) {
  if (/denied/i.test(message)) return 'ERR_ORVANTA_DENIED';
  if (/canceled/i.test(message)) return 'ERR_ORVANTA_CANCELED';
  if (/not installed|not found/i.test(message)) return 'ERR_ORVANTA_NOT_INSTALLED';
  return 'ERR_ORVANTA_REQUEST_FAILED';
}

function hostInfo(...args) {
  return addon.hostInfo(...args);
}

// Where the package installs the app bundle (packaging/CMakeLists.txt).
const INSTALLED_APP = '/usr/lib/orvanta/Orvanta.app';

// The relay of the host app's bundle, else of the installed bundle, so that a
// plain Node project reaches the installed camera.
function defaultRelayPath() {
  const looked = [addon.hostInfo().bundlePath, INSTALLED_APP]
    .filter(Boolean)
    .map((bundle) => path.join(bundle, 'Contents', 'MacOS', 'orvanta-relay'));
  const found = looked.find((candidate) => {
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return fs.statSync(candidate).isFile();
    } catch {
      return false;
    }
  });
  if (found) return found;
  throw codedError(Error, `orvanta-relay was not found in an .app bundle; looked in: ${looked.join(', ')}`,
    'ERR_ORVANTA_NOT_IN_BUNDLE');
}

// --- Activation ---

const FINAL_STATES = new Set(['completed', 'reboot-required', 'error']);

function activate({ signal, onStatus } = {}) {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) { reject(abortError(signal)); return; }
    let settled = false;
    let release = () => {};
    const onAbort = () => settle(reject, abortError(signal));
    function settle(how, value) {
      if (settled) return;
      settled = true;
      release();
      signal?.removeEventListener('abort', onAbort);
      how(value);
    }
    try {
      addon.activate((state, message) => {
        if (settled) return;  // aborted or failed: the request goes on unobserved
        try {
          onStatus?.(state, message);
        } catch (error) {
          // A throwing onStatus rejects the promise; the request goes on.
          settle(reject, error);
          return;
        }
        if (!FINAL_STATES.has(state)) return;
        if (state === 'error') settle(reject, codedError(Error, message, requestErrorCode(message)));
        else settle(resolve, state);
      });
    } catch (error) {
      settle(reject, error);  // the addon's refusal, unchanged
      return;
    }
    release = keepAlive();
    signal?.addEventListener('abort', onAbort, { once: true });
  });
}

// --- Relay commands ---

// Runs one relay command without blocking; every status line goes to
// onStatus. Resolves with the last status line when the relay exits 0.
function runRelay(command, { signal, onStatus, relayPath } = {}) {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) { reject(abortError(signal)); return; }
    let child;
    try {
      child = spawn(relayPath ?? defaultRelayPath(), [command], { stdio: ['ignore', 'pipe', 'pipe'] });
    } catch (error) {
      reject(error);
      return;
    }
    let settled = false;
    let last = null;
    let stderr = '';
    const settle = (how, value) => {
      if (settled) return;
      settled = true;
      signal?.removeEventListener('abort', onAbort);
      how(value);
    };
    const onAbort = () => {
      // Stop waiting only: the relay carries the request on by itself.
      child.unref();
      child.stdout.destroy();
      child.stderr.destroy();
      settle(reject, abortError(signal));
    };
    signal?.addEventListener('abort', onAbort, { once: true });
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    readline.createInterface({ input: child.stdout }).on('line', (text) => {
      let line;
      try { line = JSON.parse(text); } catch { return; }
      last = line;
      if (settled) return;
      try {
        onStatus?.(line.state, line.message);
      } catch (error) {
        settle(reject, error);
      }
    });
    child.on('error', (error) => settle(reject, error));
    child.on('close', (code, exitSignal) => {
      if (code === 0 && last) { settle(resolve, last); return; }
      const message = last?.state === 'error' ? last.message
        : `orvanta-relay ${command} ended with ${exitSignal ?? code}${stderr ? `: ${stderr.trim()}` : ''}`;
      const errorCode = commandExitCode(code, exitSignal, last?.state === 'error' ? last.message : '');
      settle(reject, codedError(Error, message, errorCode, { exitCode: code, signal: exitSignal }));
    });
  });
}

// activate, deactivate, status (docs/protocol.md): exit 1 is a failed
// request, whose description names the cause as activate()'s does; exit 2
// is a usage error or a relay outside the .app bundle.
function commandExitCode(code, exitSignal, message) {
  if (exitSignal) return 'ERR_ORVANTA_RELAY_KILLED';
  if (code === 1) return requestErrorCode(message);
  if (code === 2) return /\.app bundle/.test(message) ? 'ERR_ORVANTA_NOT_IN_BUNDLE' : 'ERR_ORVANTA_RELAY_USAGE';
  return 'ERR_ORVANTA_RELAY_EXIT';
}

// stream (docs/protocol.md): exit 2 is a missing device there.
function streamExitCode(code, exitSignal) {
  if (exitSignal) return 'ERR_ORVANTA_RELAY_KILLED';
  return STREAM_EXIT_CODES[code] ?? 'ERR_ORVANTA_RELAY_EXIT';
}

// The cause of an exit the relay names with no line of its own.
const STREAM_EXIT_CAUSES = {
  5: 'A camera frame buffer could not be made.',
};

const STREAM_EXIT_CODES = {
  2: 'ERR_ORVANTA_NO_DEVICE',
  3: 'ERR_ORVANTA_NO_SINK',
  4: 'ERR_ORVANTA_BAD_FRAME',
  5: 'ERR_ORVANTA_NO_FRAME_BUFFER',
};

function status({ signal, relayPath } = {}) {
  return runRelay('status', { signal, relayPath });
}

async function deactivate({ signal, onStatus, relayPath } = {}) {
  return (await runRelay('deactivate', { signal, onStatus, relayPath })).state;
}

// --- The camera producer ---

const HEADER = Buffer.alloc(16);
HEADER.writeUInt32LE(0x4F525631, 0);
HEADER.writeUInt32LE(WIDTH, 4);
HEADER.writeUInt32LE(HEIGHT, 8);
HEADER.writeUInt32LE(FRAME_BYTES, 12);

// A view of the caller's bytes, never a copy; refuses anything but bytes.
function bytesView(bytes) {
  if (!ArrayBuffer.isView(bytes) || !(bytes instanceof Uint8Array || bytes instanceof Uint8ClampedArray)) {
    throw codedError(TypeError, 'A frame is a Buffer, Uint8Array or Uint8ClampedArray of RGBA pixels.',
      'ERR_INVALID_ARG_TYPE');
  }
  return Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength);
}

// The same, refusing anything but one whole frame.
function frameView(frame) {
  const view = bytesView(frame);
  if (view.byteLength !== FRAME_BYTES) {
    throw codedError(RangeError, `A frame is ${FRAME_BYTES} bytes (${WIDTH} x ${HEIGHT} RGBA), not ${view.byteLength}.`,
      'ERR_ORVANTA_FRAME_SIZE');
  }
  return view;
}

// The relay's final line when it stops; after a failure, a line with the cause comes before it.
const STOPPED_LINE = /^Producer stopped; (\d+) frames dropped\.$/;
const FAILED_STATES = new Set(['error', 'unavailable', 'not-installed']);

class CameraProducer extends Writable {
  constructor({ relayPath, fps = 30 } = {}) {
    // One frame may wait here while the relay's pipe holds the one before.
    super({ highWaterMark: FRAME_BYTES, decodeStrings: false });
    if (!(fps > 0)) throw codedError(RangeError, `fps must be positive, not ${fps}.`, 'ERR_OUT_OF_RANGE');
    this.fps = fps;
    this.dropped = null;
    this.lastStatus = null;
    this._cause = null;  // the relay's first failure line other than its final count
    // The frame being gathered from writes that split it, and its bytes so far.
    this._partial = null;
    this._filled = 0;
    this._tick = 0;
    this._start = this._now();
    this._ending = false;
    // A process group of its own: a Ctrl-C at the terminal reaches only the
    // host, which then ends the stream in order.
    this.relay = spawn(relayPath ?? defaultRelayPath(), ['stream'], { stdio: ['pipe', 'pipe', 'pipe'], detached: true });
    this._stderr = '';
    this.relay.stderr.on('data', (chunk) => { this._stderr += chunk; });
    // A relay that ended early breaks the pipe; its exit code says why.
    this.relay.stdin.on('error', () => {});
    readline.createInterface({ input: this.relay.stdout }).on('line', (text) => {
      let line;
      try { line = JSON.parse(text); } catch { return; }
      this.lastStatus = line;
      const match = STOPPED_LINE.exec(line.message ?? '');
      if (match) this.dropped = Number(match[1]);
      else if (FAILED_STATES.has(line.state) && !this._cause) this._cause = line;
      this.emit('status', line);
    });
    this._exited = new Promise((resolve) => {
      this.relay.on('error', (error) => resolve({ error }));
      // 'close': standard output is read to the end, the final line seen.
      this.relay.on('close', (code, exitSignal) => resolve({ code, exitSignal }));
    });
    this._exited.then((outcome) => {
      if (this._ending) return;  // _final reports it
      this.destroy(this._outcomeError(outcome) ??
        codedError(Error, 'orvanta-relay stream ended before the stream did.', 'ERR_ORVANTA_RELAY_EXIT', { exitCode: 0 }));
    });
  }

  // The relay's failure as an error: its message is the cause the relay
  // named (its final line only counts the dropped frames).
  _outcomeError({ error, code, exitSignal }) {
    if (error) return error;
    if (code === 0) return null;
    const message = this._cause?.message ?? (exitSignal ? null : STREAM_EXIT_CAUSES[code]) ??
      `orvanta-relay stream ended with ${exitSignal ?? code}${this._stderr ? `: ${this._stderr.trim()}` : ''}`;
    return codedError(Error, message, streamExitCode(code, exitSignal),
      { exitCode: code, signal: exitSignal, dropped: this.dropped });
  }

  write(bytes, encoding, callback) {
    // Checked here, not in _write: a refused chunk must never reach the relay.
    return super.write(bytesView(bytes), encoding, callback);
  }

  // The bytes are a stream of frames, in chunks of any size: each whole
  // frame goes to the relay behind its header. A frame within one chunk is
  // passed as a view of it; one split across chunks is gathered into a copy.
  _write(chunk, _encoding, callback) {
    const frames = [];
    let offset = 0;
    if (this._filled > 0) {
      const taken = Math.min(FRAME_BYTES - this._filled, chunk.byteLength);
      chunk.copy(this._partial, this._filled, 0, taken);
      this._filled += taken;
      offset = taken;
      if (this._filled === FRAME_BYTES) {
        frames.push(this._partial);
        this._partial = null;
        this._filled = 0;
      }
    }
    for (; chunk.byteLength - offset >= FRAME_BYTES; offset += FRAME_BYTES) {
      frames.push(chunk.subarray(offset, offset + FRAME_BYTES));
    }
    if (offset < chunk.byteLength) {
      // A new buffer each time: the one before may still be in the pipe's queue.
      this._partial = Buffer.allocUnsafe(FRAME_BYTES);
      this._filled = chunk.copy(this._partial, 0, offset);
    }
    if (frames.length === 0) { callback(); return; }
    const stdin = this.relay.stdin;
    frames.forEach((frame, i) => {
      stdin.write(HEADER);
      if (i < frames.length - 1) { stdin.write(frame); return; }
      // Done once the pipe has taken the last byte: until then the write reads
      // from the caller's memory, which must not be reused. This is also the
      // back-pressure: the next chunk waits for this one.
      stdin.write(frame, (error) => {
        if (!error) { callback(); return; }
        // A broken pipe: the relay's exit says why.
        this._exited.then((outcome) => callback(this.errored ?? this._outcomeError(outcome) ?? error));
      });
    });
  }

  _final(callback) {
    this._ending = true;
    // Bytes short of a frame are never sent: the relay would take them for a truncated frame.
    const left = this._filled;
    this._partial = null;
    this._filled = 0;
    this.relay.stdin.end();
    this._exited.then((outcome) => callback(this._outcomeError(outcome) ?? (left === 0 ? null
      : codedError(RangeError, `The stream ended ${left} bytes into a frame of ${FRAME_BYTES} bytes ` +
        `(${WIDTH} x ${HEIGHT} RGBA); those bytes were not sent.`, 'ERR_ORVANTA_FRAME_SIZE'))));
  }

  _destroy(error, callback) {
    if (this.relay.exitCode === null && this.relay.signalCode === null) {
      this.relay.stdin.destroy();
      if (error) this.relay.kill('SIGTERM');
    }
    callback(error);
  }

  // Resolves when the relay's pipe has taken the whole frame: the caller may
  // then reuse its buffer. Once the relay has failed, rejects with its coded
  // error, not the stream's generic one.
  send(frame) {
    return new Promise((resolve, reject) => {
      let view;
      try { view = frameView(frame); } catch (error) { reject(error); return; }
      super.write(view, (error) => (error ? reject(this.errored ?? error) : resolve()));
    });
  }

  // Waits for the next deadline start + k/fps, skipping those already past;
  // resolves with k.
  sleepUntilNextFrame() {
    const period = 1e9 / this.fps;
    const elapsed = Number(this._now() - this._start);
    this._tick = Math.max(this._tick + 1, Math.floor(elapsed / period) + 1);
    const tick = this._tick;
    return this._sleep((tick * period - elapsed) / 1e6).then(() => tick);
  }

  // The clock (nanoseconds) and the timer that pace sleepUntilNextFrame();
  // a subclass may replace them, as the tests do.
  _now() {
    return process.hrtime.bigint();
  }

  _sleep(milliseconds) {
    return new Promise((resolve) => setTimeout(resolve, milliseconds));
  }

  // Ends the stream; resolves with the frames the relay dropped.
  close() {
    return new Promise((resolve, reject) => {
      if (this.errored) { reject(this.errored); return; }
      if (this.writableFinished) { resolve(this.dropped ?? 0); return; }
      if (this.destroyed) { reject(codedError(Error, 'The camera stream was destroyed.', 'ERR_STREAM_DESTROYED')); return; }
      const onError = (error) => reject(error);
      this.once('error', onError);
      this.once('finish', () => { this.off('error', onError); resolve(this.dropped ?? 0); });
      if (!this.writableEnded) this.end();
    });
  }
}

function openCamera(options) {
  return new CameraProducer(options);
}

module.exports = {
  activate, hostInfo, status, deactivate, openCamera, CameraProducer, FRAME_BYTES, WIDTH, HEIGHT,
};
