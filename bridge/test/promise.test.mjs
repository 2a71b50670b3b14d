// The package's promise API inside test apps, against the system-extension
// service in private state and runtime directories: what activate() resolves
// or rejects with, and that the process lives exactly until the answer.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { Run, WATCHDOG_MS } from '../test-fixtures/run.mjs';
import { makeApp, extensionIdentifier } from '../test-fixtures/app.mjs';

const build = process.env.ORVANTA_BUILD_DIR;
assert.ok(build, 'ORVANTA_BUILD_DIR names the build directory');
const fixture = path.join(path.dirname(new URL(import.meta.url).pathname), '..', 'test-fixtures', 'promise.mjs');
const denied = `The user denied the system extension "${extensionIdentifier}".`;

describe('activate() as a promise', () => {
  let root;
  let env;
  const sysextctl = (...args) => {
    const result = spawnSync(path.join(build, 'bin', 'sysextctl'), args, { env, encoding: 'utf8', timeout: WATCHDOG_MS });
    assert.equal(result.status, 0, result.stderr);
  };
  // Waits for a line, failing at once if the process ends first.
  const expect = (run, predicate) => Promise.race([
    run.until(predicate),
    run.exited.then(({ code, signal }) => {
      const line = run.lines.find(predicate);
      if (line) return line;
      throw new Error(`ended (${code ?? signal}) first: ${JSON.stringify(run.lines)} ${run.stderr}`);
    }),
  ]);

  before(() => {
    root = fs.mkdtempSync(path.join(os.tmpdir(), 'orvanta-promise-'));
    env = { ...process.env, XDG_RUNTIME_DIR: path.join(root, 'run'), XDG_STATE_HOME: path.join(root, 'state') };
    fs.mkdirSync(env.XDG_RUNTIME_DIR, { mode: 0o700 });
  });
  after(() => {
    sysextctl('reset');
    fs.rmSync(root, { recursive: true, force: true });
  });

  // scenario, the answer given while it waits (or none), what the first call ends with.
  const cases = [
    ['once', 'approve', { label: 'first', result: 'completed' }],
    ['once', 'deny', { label: 'first', rejected: 'Error', name: 'Error', message: denied, code: 'ERR_ORVANTA_DENIED' }],
    ['twice', 'approve', { label: 'first', result: 'completed' }],
    ['abort', null, { label: 'first', rejected: 'Error', name: 'AbortError', message: 'The operation was aborted', code: 'ABORT_ERR' }],
    ['throw', null, { label: 'first', rejected: 'Error', name: 'Error', message: 'onStatus threw on awaiting-approval', code: null }],
  ];
  for (const [scenario, answer, expected] of cases) {
    test(`${scenario}, ${answer ?? "no answer"}: ${expected.result ?? expected.code ?? expected.message}`, async () => {
      sysextctl('reset');
      const run = new Run(makeApp(build, path.join(root, `${scenario}-${answer}`)).node, [fixture, scenario], env);
      await expect(run, (l) => l.state === 'awaiting-approval');
      if (answer) {
        // Only the pending promise's handle keeps the process up.
        assert.equal(run.child.exitCode, null, 'alive while the answer is pending');
        sysextctl(answer, extensionIdentifier);
      }
      const final = await expect(run, (l) => l.label === 'first');
      assert.deepEqual(final, expected);
      // Once settled nothing but standard output holds the event loop, so
      // the process exits as soon as its work is done.
      const settled = await expect(run, (l) => l.label === 'first settled');
      assert.deepEqual(settled.holding.filter((resource) => resource !== 'PipeWrap'), [], JSON.stringify(settled));
      assert.deepEqual(await run.end(), { code: 0, signal: null });
      assert.deepEqual(run.lines.at(-1), { exit: 0 });
      const states = run.lines.filter((l) => l.state).map((l) => l.state);
      const finalState = { approve: 'completed', deny: 'error' }[answer];
      assert.deepEqual(states, finalState ? ['awaiting-approval', finalState] : ['awaiting-approval'], 'onStatus saw every status');
      if (scenario === 'twice') {
        assert.deepEqual(run.lines.find((l) => l.label === 'second'),
          { label: 'second', rejected: 'Error', name: 'Error', message: 'Activation must run once on the app main thread.', code: null });
        assert.ok(!run.lines.some((l) => l.unexpected));
      }
    });
  }

  test('once the promise settled, onStatus hears nothing more: an approval after an abort stays silent', async () => {
    sysextctl('reset');
    const run = new Run(makeApp(build, path.join(root, 'abort-approve')).node, [fixture, 'abort-then-approve'], env);
    const first = await expect(run, (l) => l.label === 'first');
    assert.equal(first.name, 'AbortError');
    sysextctl('approve', extensionIdentifier);
    assert.deepEqual(await expect(run, (l) => l.label === 'second'), { label: 'second', result: 'completed' });
    assert.deepEqual(await run.end(), { code: 0, signal: null });
    assert.deepEqual(run.lines.filter((l) => l.state).map((l) => l.state), ['awaiting-approval'],
      'the aborted call\'s onStatus heard only what came before the abort');
    assert.ok(run.lines.some((l) => l.label === 'second status' && l.of === 'completed'), 'the later call\'s onStatus hears');
  });

  test('replacing a streaming camera resolves with reboot-required', async () => {
    sysextctl('reset');
    sysextctl('developer', 'on');
    const installed = new Run(makeApp(build, path.join(root, 'v1')).node, [fixture, 'once'], env);
    assert.equal((await expect(installed, (l) => l.label === 'first')).result, 'completed');
    await installed.end();
    const reader = new Run(path.join(build, 'bin', 'orvanta-capture'), ['--frames', '100000', '--timeout', '120'], env);
    const probe = spawnSync(path.join(build, 'bin', 'orvanta-capture'), ['--frames', '1', '--timeout', '30'], { env, timeout: WATCHDOG_MS });
    assert.equal(probe.status, 0);
    const replacing = new Run(makeApp(build, path.join(root, 'v2'), { extensionVersion: '2.0.0' }).node, [fixture, 'once'], env);
    assert.deepEqual(await expect(replacing, (l) => l.label === 'first'), { label: 'first', result: 'reboot-required' });
    assert.deepEqual(await replacing.end(), { code: 0, signal: null });
    reader.child.kill('SIGTERM');
    await reader.end();
    sysextctl('developer', 'off');
  });
  test('status() and deactivate() run the bundle\'s relay', async () => {
    sysextctl('reset');
    sysextctl('developer', 'on');
    const app = makeApp(build, path.join(root, 'remove'));
    const installed = new Run(app.node, [fixture, 'once'], env);
    assert.equal((await expect(installed, (l) => l.label === 'first')).result, 'completed');
    await installed.end();
    const removing = new Run(app.node, [fixture, 'deactivate'], env);
    await expect(removing, (l) => l.label === 'after');
    assert.deepEqual(await removing.end(), { code: 0, signal: null });
    assert.deepEqual(removing.lines, [
      { label: 'before', status: 'ready' },
      { state: 'unavailable', message: 'Request completed; camera device has not enumerated.' },
      { label: 'deactivate', result: 'unavailable' },
      { label: 'after', status: 'not-installed' },
      { exit: 0 },
    ]);
    sysextctl('developer', 'off');
  });
});
