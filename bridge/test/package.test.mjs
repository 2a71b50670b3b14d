// The package as a host developer gets it: npm pack after the build, the
// tarball installed into an empty project, loaded through require and import,
// and its types checked by tsc --strict against a sample using every export.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const build = process.env.ORVANTA_BUILD_DIR;
assert.ok(build, 'ORVANTA_BUILD_DIR names the build directory');
const bridge = path.join(path.dirname(new URL(import.meta.url).pathname), '..');
const npm = spawnSync('npm', ['--version'], { encoding: 'utf8' }).status === 0;
const typescriptFixture = path.join(bridge, 'test-fixtures', 'typescript');
let root;
let project;
let tarball;

// The consumer runs outside any build tree: only the packed addon can be found.
const consumerEnv = () => {
  const env = { ...process.env };
  delete env.ORVANTA_BUILD_DIR;
  return env;
};
const run = (command, args, options = {}) => {
  const result = spawnSync(command, args, { encoding: 'utf8', timeout: 240_000, ...options });
  return { ...result, output: `${result.stdout}\n${result.stderr}` };
};

before(() => {
  if (!npm) return;
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'orvanta-package-'));
  // Packed from a copy, so the source tree gets no build/ of its own.
  const source = path.join(root, 'source');
  for (const file of ['package.json', 'index.js', 'index.mjs', 'index.d.ts', 'index.d.mts', 'scripts/prepack.js']) {
    fs.mkdirSync(path.dirname(path.join(source, file)), { recursive: true });
    fs.copyFileSync(path.join(bridge, file), path.join(source, file));
  }
  const packed = run('npm', ['pack', '--pack-destination', root], { cwd: source, env: { ...process.env, ORVANTA_BUILD_DIR: build } });
  assert.equal(packed.status, 0, packed.output);
  tarball = path.join(root, packed.stdout.trim().split('\n').at(-1));
  project = path.join(root, 'project');
  fs.mkdirSync(project);
  fs.writeFileSync(path.join(project, 'package.json'), JSON.stringify({ name: 'consumer', version: '1.0.0', private: true }));
  const installed = run('npm', ['install', '--offline', '--no-audit', '--no-fund', tarball], { cwd: project });
  assert.equal(installed.status, 0, installed.output);
});
after(() => { if (root) fs.rmSync(root, { recursive: true, force: true }); });

const EXPORTS = ['CameraProducer', 'FRAME_BYTES', 'HEIGHT', 'WIDTH', 'activate', 'deactivate', 'hostInfo', 'openCamera', 'status'];
// Each prints what it loaded: the export names, the addon's refusal outside
// the app through the promise, and which addon file was loaded.
const probes = [
  ['require', 'probe.cjs', `const bridge = require('orvanta-bridge');
const { activate } = require('orvanta-bridge');
activate().catch((error) => console.log(JSON.stringify({
  keys: Object.keys(bridge).sort(), message: error.message, addon: Object.keys(require.cache).find((file) => file.endsWith('.node')) })));`],
  ['import', 'probe.mjs', `import * as bridge from 'orvanta-bridge';
import { activate } from 'orvanta-bridge';
import { createRequire } from 'node:module';
const require = createRequire(import.meta.url);
activate().catch((error) => console.log(JSON.stringify({
  keys: Object.keys(bridge).filter((key) => key !== 'default').sort(), message: error.message,
  addon: Object.keys(require.cache).find((file) => file.endsWith('.node')) })));`],
];
for (const [style, file, source] of probes) {
  test(`the packed tarball loads through ${style}`, { skip: !npm && 'npm does not run (scripts/install-deps.sh installs it)' }, () => {
    fs.writeFileSync(path.join(project, file), source);
    const probe = run(process.execPath, [file], { cwd: project, env: consumerEnv() });
    assert.equal(probe.status, 0, probe.output);
    const result = JSON.parse(probe.stdout);
    assert.deepEqual(result.keys, EXPORTS);
    assert.equal(result.message, 'Activation requires the signed Orvanta app.');
    assert.equal(result.addon, path.join(fs.realpathSync(project), 'node_modules', 'orvanta-bridge', 'build', 'orvanta-bridge.node'));
  });
}

// typescript and @types/node belong to this test, not to the package: they
// come from the fixture's package.json, installed beside the tarball.
test('the types check under tsc --strict from import and require, and catch a misuse', { skip: !npm && 'npm does not run (scripts/install-deps.sh installs it)' }, (t) => {
  const types = path.join(root, 'types');
  fs.cpSync(typescriptFixture, types, { recursive: true });
  const installed = run('npm', ['install', '--no-audit', '--no-fund', tarball], { cwd: types });
  if (installed.status !== 0) {
    t.skip(`typescript could not be installed (offline?): ${installed.stderr.trim().split('\n').at(-1)}`);
    return;
  }
  const tsc = path.join(types, 'node_modules', 'typescript', 'bin', 'tsc');
  const check = () => run(process.execPath, [tsc, '--noEmit', '--strict', '--module', 'nodenext', '--moduleResolution', 'nodenext',
    '--target', 'es2022', 'sample.mts', 'sample.cts'], { cwd: types });
  const good = check();
  assert.equal(good.status, 0, good.output);
  // The declarations are checked, not any: a wrong result type is an error in either style.
  for (const file of ['sample.mts', 'sample.cts']) {
    const source = fs.readFileSync(path.join(typescriptFixture, file), 'utf8');
    assert.ok(source.includes('const tick: number'));
    fs.writeFileSync(path.join(types, file), source.replace('const tick: number', 'const tick: string'));
    const bad = check();
    fs.writeFileSync(path.join(types, file), source);
    assert.notEqual(bad.status, 0, `a misuse in ${file} compiles`);
    assert.match(bad.output, new RegExp(`${file.replace('.', '\\.')}\\(\\d+,\\d+\\): error TS2322`));
  }
});
