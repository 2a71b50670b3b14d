// The package's API against stand-in relays that fail the way the real one
// does (docs/protocol.md), a fake clock for the producer's pacing, and a copy
// of the package that has no addon to find.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { WATCHDOG_MS } from '../test-fixtures/run.mjs';
import { status, deactivate, CameraProducer } from '../index.mjs';

const bridge = path.join(path.dirname(new URL(import.meta.url).pathname), '..');
let root;
before(() => { root = fs.mkdtempSync(path.join(os.tmpdir(), 'orvanta-standin-')); });
after(() => fs.rmSync(root, { recursive: true, force: true }));

let scripts = 0;
// A stand-in relay: refuses any command but the expected one, then runs body.
function relay(command, body) {
  const file = path.join(root, `relay-${++scripts}`);
  fs.writeFileSync(file, `#!/bin/sh\n[ "$1" = ${command} ] || { echo "called with $1" >&2; exit 99; }\n${body}\n`, { mode: 0o755 });
  return file;
}
const line = (state, message) => `echo '${JSON.stringify({ state, deviceName: 'Orvanta Camera', message })}'`;
const functions = { status, deactivate };

describe('status() and deactivate() failures', { timeout: WATCHDOG_MS }, () => {
  const denied = 'The user denied the system extension "com.orvanta.desktop.camera".';
  // command, what the relay prints and how it ends, the code, the message, exit code and signal.
  const cases = [
    ['deactivate', `${line('awaiting-approval', 'Approve it.')}\n${line('error', denied)}\nexit 1`,
      'ERR_ORVANTA_DENIED', denied, 1, null],
    ['deactivate', `${line('error', 'The request to replace "x" was canceled.')}\nexit 1`,
      'ERR_ORVANTA_CANCELED', 'The request to replace "x" was canceled.', 1, null],
    ['deactivate', `${line('error', 'The operation could not be completed.')}\nexit 1`,
      'ERR_ORVANTA_REQUEST_FAILED', 'The operation could not be completed.', 1, null],
    ['deactivate', `${line('error', 'Helper must run inside the signed host .app bundle.')}\nexit 2`,
      'ERR_ORVANTA_NOT_IN_BUNDLE', 'Helper must run inside the signed host .app bundle.', 2, null],
    ['status', `${line('error', 'usage: orvanta-relay [status]')}\nexit 2`,
      'ERR_ORVANTA_RELAY_USAGE', 'usage: orvanta-relay [status]', 2, null],
    ['status', 'echo broken >&2\nexit 0',
      'ERR_ORVANTA_RELAY_EXIT', 'orvanta-relay status ended with 0: broken', 0, null],
    ['status', `${line('ready', 'Camera device enumerates.')}\nkill -KILL $$`,
      'ERR_ORVANTA_RELAY_KILLED', 'orvanta-relay status ended with SIGKILL', null, 'SIGKILL'],
  ];
  for (const [command, body, code, message, exitCode, signal] of cases) {
    test(`${command}(): ${code}`, async () => {
      const seen = [];
      const options = { relayPath: relay(command, body), onStatus: (state) => seen.push(state) };
      const error = await functions[command](options).then(() => assert.fail('resolved'), (thrown) => thrown);
      assert.deepEqual([error.constructor, error.code, error.message, error.exitCode, error.signal],
        [Error, code, message, exitCode, signal]);
      if (code === 'ERR_ORVANTA_DENIED') assert.deepEqual(seen, ['awaiting-approval', 'error'], 'onStatus saw every status');
    });
  }

  for (const command of ['status', 'deactivate']) {
    test(`${command}(): an AbortSignal stops the waiting, not the relay`, async () => {
      const [started, go, done] = ['started', 'go', 'done'].map((name) => path.join(root, `${command}-${name}`));
      const waitFor = async (file) => { while (!fs.existsSync(file)) await new Promise((resolve) => setTimeout(resolve, 10)); };
      const relayPath = relay(command, `${line('awaiting-approval', 'Approve it.')}\n: > '${started}'\n` +
        `while [ ! -e '${go}' ]; do sleep 0.01; done\n: > '${done}'\n${line('ready', 'Done.')}`);
      const controller = new AbortController();
      const reason = new Error('no longer needed');
      const pending = functions[command]({ relayPath, signal: controller.signal }).then(() => assert.fail('resolved'), (thrown) => thrown);
      // The relay waits for an answer that only comes after the abort.
      await waitFor(started);
      controller.abort(reason);
      const error = await pending;
      assert.deepEqual([error.name, error.code, error.cause], ['AbortError', 'ABORT_ERR', reason]);
      // The relay goes on and finishes the request by itself.
      fs.writeFileSync(go, '');
      await waitFor(done);

      // Already aborted: rejects at once, although this relay would succeed.
      const error2 = await functions[command]({ relayPath: relay(command, line('ready', 'Done.')), signal: controller.signal })
        .then(() => assert.fail('resolved'), (thrown) => thrown);
      assert.deepEqual([error2.name, error2.code, error2.cause], ['AbortError', 'ABORT_ERR', reason]);
    });
  }
});

test('sleepUntilNextFrame() waits for start + k/fps, skipping deadlines already past, without drift', async (t) => {
  // A fake clock: sleeping moves it to the wake time, the work between frames by as much as it takes.
  const start = 7_000_000_000n;
  let now = start;
  const slept = [];
  class Paced extends CameraProducer {
    _now() { return now; }
    _sleep(milliseconds) { slept.push(milliseconds); now += BigInt(milliseconds * 1e6); return Promise.resolve(); }
  }
  const camera = new Paced({ relayPath: relay('stream', 'exec cat >/dev/null'), fps: 25 });
  // Its relay would keep this process alive after a failure.
  t.after(() => camera.destroy());
  // work before the call (ms), the deadline it returns, how long it then sleeps (ms); one frame is 40 ms.
  const steps = [
    [5, 1, 35],
    [10, 2, 30],   // late for 40 ms: the next deadline is 80
    [45, 4, 35],   // 120 passed while working: skipped
    [130, 8, 30],  // 200, 240 and 280 skipped
    [0, 9, 40],    // straight after waking: the deadline after the one slept to
    [39, 10, 1],
  ];
  const ticks = [];
  const wakes = [];
  for (const [work] of steps) {
    now += BigInt(work * 1e6);
    ticks.push(await camera.sleepUntilNextFrame());
    wakes.push(Number(now - start) / 1e6);
  }
  assert.deepEqual(ticks, steps.map(([, tick]) => tick));
  assert.deepEqual(slept, steps.map(([, , sleep]) => sleep));
  // Every wake is on its deadline: the error of one step does not carry to the next.
  assert.deepEqual(wakes, ticks.map((tick) => tick * 40));
  assert.equal(await camera.close(), 0);
});

test('without an addon to load, the error says where it looked', () => {
  const pkg = path.join(root, 'pkg');
  fs.mkdirSync(pkg);
  fs.copyFileSync(path.join(bridge, 'index.js'), path.join(pkg, 'index.js'));
  const build = path.join(root, 'empty-build');
  const probe = spawnSync(process.execPath, ['-e', `try { require(${JSON.stringify(pkg)}); console.log('{}'); }
    catch (error) { console.log(JSON.stringify({ code: error.code, message: error.message })); }`],
  { env: { ...process.env, ORVANTA_BUILD_DIR: build }, encoding: 'utf8', timeout: WATCHDOG_MS });
  assert.equal(probe.status, 0, probe.stderr);
  const looked = [
    path.resolve(path.dirname(process.execPath), '..', 'Resources', 'orvanta-bridge.node'),
    path.join(build, 'lib', 'orvanta-bridge.node'),
    path.join(pkg, 'build', 'orvanta-bridge.node'),
    path.join(root, 'build', 'default', 'lib', 'orvanta-bridge.node'),
  ];
  assert.deepEqual(JSON.parse(probe.stdout), {
    code: 'ERR_ORVANTA_ADDON_NOT_FOUND',
    message: `orvanta-bridge.node was not found; looked in: ${looked.join(', ')}`,
  });
});

// A plain Node project: no relay beside the host's executable. The relay of
// the installed bundle serves, and without one every call fails with
// ERR_ORVANTA_NOT_IN_BUNDLE naming where it looked. The package runs from a
// copy whose installed bundle is a directory of the test's making.
describe('the relay of a plain Node project', { timeout: WATCHDOG_MS }, () => {
  const installed = '/usr/lib/orvanta/Orvanta.app';
  const source = fs.readFileSync(path.join(bridge, 'index.js'), 'utf8');
  // status() and deactivate() resolve or reject; openCamera() throws at once.
  const script = `const bridge = require(process.argv[1]);
    const outcome = (promise) => promise.then((value) => ({ value }), (error) => ({ code: error.code, message: error.message }));
    (async () => {
      let camera;
      try { bridge.openCamera().destroy(); camera = {}; } catch (error) { camera = { code: error.code, message: error.message }; }
      console.log(JSON.stringify({ status: await outcome(bridge.status()), deactivate: await outcome(bridge.deactivate()), camera }));
    })();`;
  const cases = [
    ['the installed bundle has the relay', true],
    ['no bundle has a relay', false],
  ];
  for (const [name, present] of cases) {
    test(name, () => {
      assert.equal(source.split(`'${installed}'`).length, 2, 'the package names the installed bundle once');
      const pkg = fs.mkdtempSync(path.join(root, 'plain-'));
      const app = path.join(pkg, 'Orvanta.app');
      fs.writeFileSync(path.join(pkg, 'index.js'), source.replace(`'${installed}'`, JSON.stringify(app)));
      const relayPath = path.join(app, 'Contents', 'MacOS', 'orvanta-relay');
      if (present) {
        fs.mkdirSync(path.dirname(relayPath), { recursive: true });
        fs.writeFileSync(relayPath, `#!/bin/sh\ncase "$1" in\n  status) ${line('ready', 'Camera device enumerates.')} ;;\n` +
          `  deactivate) ${line('unavailable', 'Request completed.')} ;;\n  *) exit 99 ;;\nesac\n`, { mode: 0o755 });
      }
      const probe = spawnSync(process.execPath, ['-e', script, pkg], { encoding: 'utf8', timeout: WATCHDOG_MS });
      assert.equal(probe.status, 0, probe.stderr);
      const seen = JSON.parse(probe.stdout);
      const beside = path.join(path.dirname(process.execPath), 'Contents', 'MacOS', 'orvanta-relay');
      const missing = { code: 'ERR_ORVANTA_NOT_IN_BUNDLE',
        message: `orvanta-relay was not found in an .app bundle; looked in: ${beside}, ${relayPath}` };
      if (present) {
        assert.deepEqual(seen.status, { value: { state: 'ready', deviceName: 'Orvanta Camera', message: 'Camera device enumerates.' } });
        assert.deepEqual(seen.deactivate, { value: 'unavailable' });
        assert.equal(seen.camera.code, undefined, seen.camera.message);
      } else {
        assert.deepEqual(seen, { status: missing, deactivate: missing, camera: missing });
      }
    });
  }
});
