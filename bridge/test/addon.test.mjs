// The addon, loaded by the machine's node: exports, host info, every refusal
// of activate, and whole activations inside test app bundles whose
// executable is this node, against the system-extension service in private
// state and runtime directories.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

import { Run, WATCHDOG_MS } from '../test-fixtures/run.mjs';
import { makeApp as makeAppIn, hostIdentifier, extensionIdentifier } from '../test-fixtures/app.mjs';

const require = createRequire(import.meta.url);
const build = process.env.ORVANTA_BUILD_DIR;
assert.ok(build, 'ORVANTA_BUILD_DIR names the build directory');
// Outside test/: node --test runs every script under a directory named test.
const fixture = path.join(path.dirname(new URL(import.meta.url).pathname), '..', 'test-fixtures', 'activate.mjs');

const makeApp = (root, options) => makeAppIn(build, root, options);

describe('orvanta-bridge', () => {
  let root;
  let env;
  const sysextctl = (...args) => {
    const result = spawnSync(path.join(build, 'bin', 'sysextctl'), args, { env, encoding: 'utf8', timeout: WATCHDOG_MS });
    assert.equal(result.status, 0, result.stderr);
    return result.stdout;
  };
  const run = (app, scenario) => new Run(app.node, [fixture, app.addon, scenario], env);

  before(() => {
    root = fs.mkdtempSync(path.join(os.tmpdir(), 'orvanta-bridge-'));
    env = { ...process.env, XDG_RUNTIME_DIR: path.join(root, 'run'), XDG_STATE_HOME: path.join(root, 'state') };
    fs.mkdirSync(env.XDG_RUNTIME_DIR, { mode: 0o700 });
  });
  after(() => {
    sysextctl('reset');
    fs.rmSync(root, { recursive: true, force: true });
  });

  test('declares Node-API 8 and exports two fixed, hidden functions', () => {
    const addon = require(path.join(build, 'lib', 'orvanta-bridge.node'));
    assert.deepEqual(Object.keys(addon), []);
    for (const name of ['activate', 'hostInfo']) {
      assert.equal(typeof addon[name], 'function');
      const descriptor = Object.getOwnPropertyDescriptor(addon, name);
      assert.equal(descriptor.enumerable, false);
      assert.equal(descriptor.writable, false);
      assert.equal(descriptor.configurable, false);
      const original = addon[name];
      assert.throws(() => { addon[name] = () => 'replaced'; }, TypeError);  // this module is strict
      assert.equal(addon[name], original);
    }
    const symbols = spawnSync('nm', ['-D', '--defined-only', path.join(build, 'lib', 'orvanta-bridge.node')], { encoding: 'utf8' });
    assert.match(symbols.stdout, /node_api_module_get_api_version_v1/);
    assert.match(symbols.stdout, /napi_register_module_v1/);
  });

  test('hostInfo outside a bundle gives the directory and an empty identifier', () => {
    const addon = require(path.join(build, 'lib', 'orvanta-bridge.node'));
    for (const info of [addon.hostInfo(), addon.hostInfo(1, 2, 3)]) {
      assert.deepEqual(Object.keys(info), ['bundlePath', 'bundleIdentifier']);
      assert.equal(info.bundlePath, path.dirname(fs.realpathSync(process.execPath)));
      assert.equal(info.bundleIdentifier, '');
    }
  });

  test('activate refuses bad calls with the exact error', () => {
    const addon = require(path.join(build, 'lib', 'orvanta-bridge.node'));
    const cases = [
      [[], TypeError, 'A status callback is required.'],
      [[() => {}, 1], TypeError, 'A status callback is required.'],
      [[42], TypeError, 'A status callback is required.'],
      [[() => {}], Error, 'Activation requires the signed Orvanta app.'],
    ];
    for (const [args, type, message] of cases) {
      assert.throws(() => addon.activate(...args), (error) => {
        assert.equal(error.constructor, type);
        assert.equal(error.message, message);
        assert.equal(error.code, undefined);
        return true;
      });
    }
  });

  test('inside the app: hostInfo names the bundle', async () => {
    const app = makeApp(path.join(root, 'info'));
    const fixtureRun = run(app, 'hostInfo');
    const line = await fixtureRun.until((l) => l.none);
    assert.deepEqual(line.none, { bundlePath: app.app, bundleIdentifier: hostIdentifier });
    assert.deepEqual(line.three, line.none);
    assert.equal((await fixtureRun.end()).code, 0);
  });

  test('an app with another identifier is refused', async () => {
    const app = makeApp(path.join(root, 'other'), { name: 'Other', identifier: 'com.example.other' });
    const fixtureRun = run(app, 'once');
    const line = await fixtureRun.until((l) => l.label === 'first');
    assert.deepEqual([line.threw, line.message, line.code], ['Error', 'Activation requires the signed Orvanta app.', null]);
    assert.equal((await fixtureRun.end()).code, 0);
  });

  test('a worker is refused', async () => {
    const app = makeApp(path.join(root, 'worker'));
    const fixtureRun = run(app, 'worker');
    const line = await fixtureRun.until((l) => l.label === 'worker');
    assert.deepEqual([line.threw, line.message], ['Error', 'Activation must run once on the app main thread.']);
    assert.equal((await fixtureRun.end()).code, 0);
  });

  test('approval then completion, never before activate returns, then a second activation', async () => {
    sysextctl('developer', 'off');
    const app = makeApp(path.join(root, 'approve'));
    const fixtureRun = run(app, 'twice');
    const first = await fixtureRun.until((l) => l.label === 'first' && l.returned);
    assert.equal(first.returned, 'undefined');
    const second = await fixtureRun.until((l) => l.label === 'second');
    assert.deepEqual([second.threw, second.message], ['Error', 'Activation must run once on the app main thread.']);
    const waiting = await fixtureRun.until((l) => l.label === 'first' && l.state);
    assert.deepEqual([waiting.state, waiting.message, waiting.afterReturn],
      ['awaiting-approval', 'Approve the camera extension in System Settings.', true]);
    sysextctl('approve', extensionIdentifier);
    const completed = await fixtureRun.until((l) => l.label === 'first' && l.state === 'completed');
    assert.equal(completed.message, 'Camera extension activation completed.');
    const third = await fixtureRun.until((l) => l.label === 'third' && l.state);
    assert.equal(third.state, 'completed');
    const outstanding = await fixtureRun.until((l) => 'outstanding' in l);
    assert.equal(outstanding.outstanding, 0, 'every status record was freed');
    assert.equal((await fixtureRun.end()).code, 0);
    const firstStates = fixtureRun.lines.filter((l) => l.label === 'first' && l.state).map((l) => l.state);
    assert.deepEqual(firstStates, ['awaiting-approval', 'completed']);
    assert.equal(fixtureRun.lines.filter((l) => l.label === 'second' && l.state).length, 0, 'the refused callback is never called');
  });

  test('replacing a streaming camera reports reboot-required', async () => {
    sysextctl('developer', 'on');
    const installed = run(makeApp(path.join(root, 'v1')), 'once');
    assert.equal((await installed.until((l) => l.state === 'completed')).state, 'completed');
    await installed.end();
    const reader = new Run(path.join(build, 'bin', 'orvanta-capture'), ['--frames', '100000', '--timeout', '120'], env);
    const probe = spawnSync(path.join(build, 'bin', 'orvanta-capture'), ['--frames', '1', '--timeout', '30'], { env, timeout: WATCHDOG_MS });
    assert.equal(probe.status, 0);
    const replacing = run(makeApp(path.join(root, 'v2'), { extensionVersion: '2.0.0' }), 'once');
    const final = await replacing.until((l) => l.state);
    assert.deepEqual([final.state, final.message], ['reboot-required', 'Restart macOS to finish installation.']);
    assert.equal((await replacing.end()).code, 0);
    reader.child.kill('SIGTERM');
    await reader.end();
  });

  test('a denied request reports the error and nothing after it', async () => {
    sysextctl('reset');
    const app = makeApp(path.join(root, 'deny'));
    const fixtureRun = run(app, 'once');
    await fixtureRun.until((l) => l.state === 'awaiting-approval');
    sysextctl('deny', extensionIdentifier);
    const final = await fixtureRun.until((l) => l.state === 'error');
    assert.equal(final.message, `The user denied the system extension "${extensionIdentifier}".`);
    const outstanding = await fixtureRun.until((l) => 'outstanding' in l);
    assert.equal(outstanding.outstanding, 0);
    assert.equal((await fixtureRun.end()).code, 0);
    assert.equal(fixtureRun.lines.filter((l) => l.state).length, 2);
  });

  test('tearing down a worker leaves the main activation going', async () => {
    sysextctl('reset');
    const app = makeApp(path.join(root, 'teardown'));
    const fixtureRun = run(app, 'workerTeardown');
    await fixtureRun.until((l) => l.label === 'workerTerminated');
    const labels = fixtureRun.lines.map((l) => l.state ?? l.label);
    assert.deepEqual(labels.slice(-3), ['awaiting-approval', 'workerLoaded', 'workerTerminated'],
      'the worker loads the addon and is torn down while the request waits');
    assert.equal(fixtureRun.lines.at(-2).loaded, 'function');
    sysextctl('approve', extensionIdentifier);
    const final = await fixtureRun.until((l) => l.label === 'main' && l.state === 'completed');
    assert.equal(final.message, 'Camera extension activation completed.');
    const outstanding = await fixtureRun.until((l) => 'outstanding' in l);
    assert.equal(outstanding.outstanding, 0);
    assert.equal((await fixtureRun.end()).code, 0);
  });

  test('the main environment going away mid-request ends the process cleanly', async () => {
    sysextctl('reset');
    const app = makeApp(path.join(root, 'exit'));
    const fixtureRun = run(app, 'teardown');
    await fixtureRun.until((l) => l.state === 'awaiting-approval');
    fixtureRun.child.stdin.write('exit\n');
    const { code, signal } = await fixtureRun.end();
    assert.deepEqual([code, signal], [0, null]);
    assert.equal(fixtureRun.lines.filter((l) => l.state).length, 1, 'nothing after the teardown');
  });
});
