// A private desktop session in which an unmodified browser opens the
// camera the way it does on a user's desktop: its own session bus (which
// starts nothing by itself), the permission store with the camera allowed,
// PipeWire with its portal module, WirePlumber granting camera nodes to the
// portal, xdg-desktop-portal, then the camera (orvanta-lens) and a producer
// (orvanta-relay stream) writing a known picture. Every process is started
// here, dies with this process (setpriv --pdeathsig) and is stopped by pid.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

export const WIDTH = 1280;
export const HEIGHT = 720;
// Four bars of colours well inside every YUV range, so a conversion that is
// right lands within a few steps of them and a wrong one far away.
export const BARS = [
  [200, 40, 40],
  [40, 180, 60],
  [50, 60, 200],
  [210, 210, 90],
];

// Which programs the session needs, with the package of each.
const PROGRAMS = [
  ['dbus-daemon', 'dbus'],
  ['gdbus', 'libglib2.0-bin'],
  ['pipewire', 'pipewire'],
  ['wireplumber', 'wireplumber'],
  ['pw-cli', 'pipewire-bin'],
  ['setpriv', 'util-linux'],
];
const LIBEXEC = [
  ['/usr/libexec/xdg-permission-store', 'xdg-desktop-portal'],
  ['/usr/libexec/xdg-desktop-portal', 'xdg-desktop-portal'],
];

export function which(program) {
  for (const dir of (process.env.PATH || '/usr/bin:/bin').split(':')) {
    const candidate = path.join(dir, program);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {}
  }
  return null;
}

// Empty when the session can run here, else what is missing.
export function missing(extra = []) {
  const absent = [];
  for (const [program, pkg] of [...PROGRAMS, ...extra]) if (!which(program)) absent.push(`${program} (package ${pkg})`);
  for (const [file, pkg] of LIBEXEC) if (!fs.existsSync(file)) absent.push(`${file} (package ${pkg})`);
  return absent.join('; ');
}

// pipewire.conf without the context.modules entries named in `drop`.
function withoutModules(conf, drop) {
  const out = [];
  let skipping = false;
  let depth = 0;
  for (const line of conf.split('\n')) {
    if (!skipping) {
      depth = 0;
      if (drop.some((name) => line.includes(`name = ${name}`))) skipping = true;
    }
    if (skipping) {
      for (const c of line) depth += c === '{' ? 1 : c === '}' ? -1 : 0;
      if (depth <= 0) skipping = false;
      continue;
    }
    out.push(line);
  }
  return out.join('\n');
}

// One frame in the relay's pipe format: the header, then RGBA rows of the bars.
export function barsFrame() {
  const header = Buffer.alloc(16);
  header.writeUInt32LE(0x4f525631, 0);
  header.writeUInt32LE(WIDTH, 4);
  header.writeUInt32LE(HEIGHT, 8);
  header.writeUInt32LE(WIDTH * HEIGHT * 4, 12);
  const pixels = Buffer.alloc(WIDTH * HEIGHT * 4);
  const barWidth = WIDTH / BARS.length;
  for (let x = 0; x < WIDTH; ++x) {
    const [r, g, b] = BARS[Math.floor(x / barWidth)];
    const at = x * 4;
    pixels[at] = r;
    pixels[at + 1] = g;
    pixels[at + 2] = b;
    pixels[at + 3] = 255;
  }
  for (let y = 1; y < HEIGHT; ++y) pixels.copy(pixels, y * WIDTH * 4, 0, WIDTH * 4);
  return Buffer.concat([header, pixels]);
}

// Where each bar's middle is, as the page samples it.
export function barCentres() {
  const barWidth = WIDTH / BARS.length;
  return BARS.map((_, index) => [Math.floor(barWidth * index + barWidth / 2), HEIGHT / 2]);
}

export class Session {
  constructor(buildDir) {
    this.build = buildDir;
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'orvanta-browser-'));
    this.runtime = path.join(this.root, 'run');
    fs.mkdirSync(this.runtime, { mode: 0o700 });
    this.children = [];
    this.logs = {};
    const scrubbed = { ...process.env };
    for (const name of ['DBUS_SESSION_BUS_ADDRESS', 'PIPEWIRE_REMOTE', 'PIPEWIRE_RUNTIME_DIR', 'DISPLAY', 'WAYLAND_DISPLAY']) {
      delete scrubbed[name];
    }
    this.env = {
      ...scrubbed,
      HOME: path.join(this.root, 'home'),
      XDG_RUNTIME_DIR: this.runtime,
      XDG_STATE_HOME: path.join(this.root, 'state'),
      XDG_CONFIG_HOME: path.join(this.root, 'config'),
      XDG_CACHE_HOME: path.join(this.root, 'cache'),
      XDG_DATA_HOME: path.join(this.root, 'data'),
      XDG_CURRENT_DESKTOP: 'orvanta-test',
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(this.runtime, 'bus')}`,
    };
    for (const dir of ['home', 'state', 'config', 'cache', 'data']) fs.mkdirSync(path.join(this.root, dir));
  }

  // Starts `program` with the session's environment; its output goes to a log named `name`.
  // With `group`, in a process group of its own that is stopped whole: a
  // wrapper such as xvfb-run leaves its display server running when only
  // the wrapper is signalled.
  start(name, program, args = [], extraEnv = {}, { group = false } = {}) {
    const log = path.join(this.root, `${name}.log`);
    const out = fs.openSync(log, 'a');
    const child = spawn(which('setpriv'), ['--pdeathsig', 'KILL', '--', program, ...args], {
      env: { ...this.env, ...extraEnv },
      stdio: ['pipe', out, out],
      detached: group,
    });
    if (group) {
      const signal = (name) => {
        try { process.kill(-child.pid, name); } catch { /* gone */ }
      };
      child.kill = (name = 'SIGTERM') => signal(name);
      // The group outlives its leader: whatever is left of it goes too.
      child.once('exit', () => signal('SIGKILL'));
      process.once('exit', () => signal('SIGKILL'));
    }
    fs.closeSync(out);
    child.on('error', () => {});
    child.stdin.on('error', () => {});
    this.logs[name] = log;
    this.children.push({ name, child });
    return child;
  }

  log(name, lines = 40) {
    try {
      const text = fs.readFileSync(this.logs[name], 'utf8').trimEnd().split('\n');
      return text.slice(-lines).join('\n');
    } catch {
      return '(no log)';
    }
  }

  // The lines that explain a failure: the named logs' tails.
  explain(names) {
    return names.map((name) => `--- ${name} ---\n${this.log(name)}`).join('\n');
  }

  run(program, args) {
    return spawnSync(program, args, { env: this.env, encoding: 'utf8', timeout: 20000 });
  }

  async waitFor(what, condition, timeoutMs = 30000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      if (await condition()) return;
      if (Date.now() > deadline) {
        throw new Error(`timed out waiting for ${what}\n${this.explain(Object.keys(this.logs))}`);
      }
      await sleep(100);
    }
  }

  async startDesktop() {
    // The bus, with no service directory: nothing is started behind our back.
    const busConfig = path.join(this.root, 'session.conf');
    fs.mkdirSync(path.join(this.root, 'services'));
    fs.writeFileSync(
      busConfig,
      '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n' +
        ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n' +
        `<busconfig><type>session</type><listen>unix:path=${path.join(this.runtime, 'bus')}</listen>` +
        `<servicedir>${path.join(this.root, 'services')}</servicedir><auth>EXTERNAL</auth>` +
        '<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>' +
        '<allow own="*"/></policy></busconfig>\n',
    );
    this.start('dbus', which('dbus-daemon'), [`--config-file=${busConfig}`, '--nofork', '--nosyslog']);
    await this.waitFor('the session bus', () => fs.existsSync(path.join(this.runtime, 'bus')));

    // The camera is allowed before anything asks: a portal that asks first stores "no".
    this.start('permission-store', '/usr/libexec/xdg-permission-store', ['--replace']);
    await this.waitFor('the permission store', () => {
      const set = this.run(which('gdbus'), [
        'call', '--session', '--dest', 'org.freedesktop.impl.portal.PermissionStore',
        '--object-path', '/org/freedesktop/impl/portal/PermissionStore',
        '--method', 'org.freedesktop.impl.portal.PermissionStore.SetPermission',
        'devices', 'true', 'camera', '', "['yes']",
      ]);
      return set.status === 0;
    });

    // PipeWire with its portal module (it needs the bus), without the bell.
    const daemonConf = path.join(this.root, 'pipewire-conf');
    fs.mkdirSync(daemonConf);
    for (const name of ['client.conf', 'client-rt.conf']) {
      fs.copyFileSync(path.join('/usr/share/pipewire', name), path.join(daemonConf, name));
    }
    fs.writeFileSync(
      path.join(daemonConf, 'pipewire.conf'),
      withoutModules(fs.readFileSync('/usr/share/pipewire/pipewire.conf', 'utf8'), ['libpipewire-module-x11-bell']),
    );
    const managerConf = path.join(this.root, 'wireplumber-conf');
    fs.cpSync('/usr/share/wireplumber', managerConf, { recursive: true });
    fs.rmSync(path.join(managerConf, 'scripts'), { recursive: true, force: true });
    const main = fs.readFileSync(path.join(managerConf, 'wireplumber.conf'), 'utf8');
    fs.writeFileSync(
      path.join(managerConf, 'wireplumber.conf'),
      main.split('\n').filter((line) => !line.includes('bluetooth.lua')).join('\n'),
    );
    // The portal's access script grants camera nodes to the portal's remote.
    fs.writeFileSync(
      path.join(managerConf, 'main.lua.d', '60-private-session.lua'),
      'alsa_monitor.properties["alsa.reserve"] = false\n' +
        'default_access.properties["enable-flatpak-portal"] = true\n' +
        'alsa_monitor.enabled = false\nlibcamera_monitor.enabled = false\nv4l2_monitor.enabled = false\n',
    );
    this.env.PIPEWIRE_CONFIG_DIR = daemonConf;
    this.env.WIREPLUMBER_CONFIG_DIR = managerConf;
    this.start('pipewire', which('pipewire'));
    await this.waitFor('PipeWire', () => this.run(which('pw-cli'), ['info', '0']).status === 0);
    this.start('wireplumber', which('wireplumber'));
    await this.waitFor('WirePlumber', () => /default/.test(this.run(which('pw-cli'), ['ls', 'Metadata']).stdout || ''));

    // The portal offers the Camera interface when a backend offers Access;
    // with the permission already "yes" that backend is never called.
    const portals = path.join(this.root, 'portals');
    fs.mkdirSync(portals);
    fs.writeFileSync(
      path.join(portals, 'orvanta-test.portal'),
      '[portal]\nDBusName=org.freedesktop.impl.portal.desktop.orvantatest\n' +
        'Interfaces=org.freedesktop.impl.portal.Access;\nUseIn=orvanta-test\n',
    );
    this.start('portal', '/usr/libexec/xdg-desktop-portal', ['--replace', '--verbose'], {
      XDG_DESKTOP_PORTAL_DIR: portals,
    });
    await this.waitFor('the camera portal', () => {
      const introspect = this.run(which('gdbus'), [
        'introspect', '--session', '--dest', 'org.freedesktop.portal.Desktop',
        '--object-path', '/org/freedesktop/portal/desktop',
      ]);
      return /org\.freedesktop\.portal\.Camera/.test(introspect.stdout || '');
    });
  }

  // The camera and a producer writing the bars at 30 frames a second.
  async startCamera(lensEnv = {}) {
    this.start('lens', path.join(this.build, 'bin', 'orvanta-lens'), [], lensEnv);
    // The producer once the camera is there: a relay that finds none ends.
    await this.waitFor(
      'the camera node',
      () => /Orvanta Camera/.test(this.run(which('pw-cli'), ['ls', 'Node']).stdout || ''),
    );
    const relay = this.start('relay', path.join(this.build, 'bin', 'orvanta-relay'), ['stream']);
    const frame = barsFrame();
    let writing = true;
    relay.on('exit', () => {
      writing = false;
    });
    const feed = async () => {
      while (writing) {
        if (!relay.stdin.write(frame)) await new Promise((resolve) => relay.stdin.once('drain', resolve));
        await sleep(33);
      }
    };
    this.feeding = feed();
    // The camera shows the producer's frames, not its placeholder, before any browser looks.
    await this.waitFor('the producer\'s frames in the camera', () => {
      const read = this.run(path.join(this.build, 'bin', 'orvanta-capture'), ['--frames', '3', '--timeout', '10']);
      return /"lastFramePlaceholder":false/.test(read.stdout || '');
    });
    this.relay = relay;
  }

  // Stops the children started under `name`, each by its pid.
  async stopNamed(name) {
    for (const entry of this.children.filter((candidate) => candidate.name === name)) {
      const { child } = entry;
      if (child.exitCode === null && child.signalCode === null) {
        const ended = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGTERM');
        if ((await Promise.race([ended, sleep(10000).then(() => 'timeout')])) === 'timeout') {
          child.kill('SIGKILL');
          await ended;
        }
      }
      this.children = this.children.filter((candidate) => candidate !== entry);
    }
  }

  async stopBrowser(name) {
    await this.stopNamed(name);
  }

  // Stops the producer and the camera, so that the next startCamera makes them anew.
  async stopCamera() {
    await this.stopNamed('relay');
    await this.stopNamed('lens');
    await this.waitFor(
      'the camera node to go',
      () => !/Orvanta Camera/.test(this.run(which('pw-cli'), ['ls', 'Node']).stdout || ''),
    );
  }

  async stop() {
    // The browser first, then the camera, the portal, WirePlumber, PipeWire, the bus.
    for (const { child } of [...this.children].reverse()) {
      if (child.exitCode !== null || child.signalCode !== null) continue;
      child.kill('SIGTERM');
      const ended = new Promise((resolve) => child.once('exit', resolve));
      const timedOut = sleep(5000).then(() => 'timeout');
      if ((await Promise.race([ended, timedOut])) === 'timeout') child.kill('SIGKILL');
    }
    this.children = [];
  }

  remove() {
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}
