// The host application sample in the built Orvanta.app, against the
// system-extension service in private state and runtime directories.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { Run, WATCHDOG_MS } from '../test-fixtures/run.mjs';

const build = process.env.ORVANTA_BUILD_DIR;
assert.ok(build, 'ORVANTA_BUILD_DIR names the build directory');
const contents = path.join(build, 'Orvanta.app', 'Contents');

let root;
let env;
const sysextctl = (...args) => {
  const result = spawnSync(path.join(build, 'bin', 'sysextctl'), args, { env, encoding: 'utf8', timeout: WATCHDOG_MS });
  assert.equal(result.status, 0, result.stderr);
};

before(() => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'orvanta-host-'));
  env = { ...process.env, XDG_RUNTIME_DIR: path.join(root, 'run'), XDG_STATE_HOME: path.join(root, 'state') };
  fs.mkdirSync(env.XDG_RUNTIME_DIR, { mode: 0o700 });
  sysextctl('developer', 'on');
});
after(() => {
  sysextctl('reset');
  fs.rmSync(root, { recursive: true, force: true });
});

test('Ctrl-C while streaming: the relay stops in order and the host exits 0', async () => {
  const host = new Run(path.join(contents, 'MacOS', 'node'), [path.join(contents, 'Resources', 'host', 'main.mjs')], env,
    { parse: (line) => line, detached: true });
  await host.until((line) => line.startsWith('host: relay streaming:'));
  // A terminal sends SIGINT to the whole foreground process group.
  process.kill(-host.child.pid, 'SIGINT');
  const { code, signal } = await host.end();
  const output = `${host.lines.join('\n')}\n${host.stderr}`;
  assert.deepEqual([code, signal], [0, null], output);
  assert.ok(host.lines.some((line) => line.startsWith('host: relay stopped:')), output);
  assert.equal(host.lines.at(-1), 'host: stopped', output);
});
