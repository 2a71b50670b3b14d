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

function defaultRelayPath() {
  return path.join(addon.hostInfo().bundlePath, 'Contents', 'MacOS', 'orvanta-relay');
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

// A view of the caller's pixels, never a copy; refuses anything but one frame.
function frameView(frame) {
  if (!ArrayBuffer.isView(frame) || !(frame instanceof Uint8Array || frame instanceof Uint8ClampedArray)) {
    throw codedError(TypeError, 'A frame is a Buffer, Uint8Array or Uint8ClampedArray of RGBA pixels.',
      'ERR_INVALID_ARG_TYPE');
  }
  if (frame.byteLength !== FRAME_BYTES) {
    throw codedError(RangeError, `A frame is ${FRAME_BYTES} bytes (${WIDTH} x ${HEIGHT} RGBA), not ${frame.byteLength}.`,
      'ERR_ORVANTA_FRAME_SIZE');
  }
  return Buffer.from(frame.buffer, frame.byteOffset, frame.byteLength);
}

class CameraProducer extends Writable {
  constructor({ relayPath, fps = 30 } = {}) {
    // One frame may wait here while the relay's pipe holds the one before.
    super({ highWaterMark: FRAME_BYTES, decodeStrings: false });
    if (!(fps > 0)) throw codedError(RangeError, `fps must be positive, not ${fps}.`, 'ERR_OUT_OF_RANGE');
    this.fps = fps;
    this.dropped = null;
    this.lastStatus = null;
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
      const match = /Producer stopped; (\d+) frames dropped\./.exec(line.message ?? '');
      if (match) this.dropped = Number(match[1]);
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

  _outcomeError({ error, code, exitSignal }) {
    if (error) return error;
    if (code === 0) return null;
    const message = this.lastStatus?.state === 'error' || this.lastStatus?.state === 'unavailable' ||
      this.lastStatus?.state === 'not-installed' ? this.lastStatus.message
      : `orvanta-relay stream ended with ${exitSignal ?? code}${this._stderr ? `: ${this._stderr.trim()}` : ''}`;
    return codedError(Error, message, streamExitCode(code, exitSignal), { exitCode: code, signal: exitSignal });
  }

  write(frame, encoding, callback) {
    // Checked here, not in _write: a refused frame must never reach the relay.
    return super.write(frameView(frame), encoding, callback);
  }

  _write(frame, _encoding, callback) {
    const stdin = this.relay.stdin;
    stdin.write(HEADER);
    // Done once the pipe has taken the last byte: until then the write reads
    // from the caller's memory, which must not be reused. This is also the
    // back-pressure: the next frame waits for this one.
    stdin.write(frame, (error) => {
      if (!error) { callback(); return; }
      // A broken pipe: the relay's exit says why.
      this._exited.then((outcome) => callback(this.errored ?? this._outcomeError(outcome) ?? error));
    });
  }

  _final(callback) {
    this._ending = true;
    this.relay.stdin.end();
    this._exited.then((outcome) => callback(this._outcomeError(outcome)));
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
