// A child process of a test whose output lines can be awaited one by one,
// under a watchdog. Outside test/: node --test runs every script there.
import { spawn } from 'node:child_process';
import readline from 'node:readline';

export const WATCHDOG_MS = 60_000;

export class Run {
  // parse turns each standard output line into what predicates see (JSON by
  // default); detached puts the child in a process group of its own;
  // watchdog is how long it may live (a whole suite, for a service).
  constructor(executable, args, env, { parse = JSON.parse, detached = false, watchdog = WATCHDOG_MS } = {}) {
    this.child = spawn(executable, args, { env, detached, stdio: ['pipe', 'pipe', 'pipe'] });
    this.lines = [];
    this.waiters = [];
    this.stderr = '';
    this.child.stderr.on('data', (chunk) => { this.stderr += chunk; });
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      this.lines.push(parse(line));
      this.waiters = this.waiters.filter((waiter) => !waiter());
    });
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
    this.watchdog = setTimeout(() => {
      try { if (detached) process.kill(-this.child.pid, 'SIGKILL'); else this.child.kill('SIGKILL'); } catch {}
    }, watchdog);
  }
  until(predicate) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`timed out; lines: ${JSON.stringify(this.lines)} ${this.stderr}`)), WATCHDOG_MS);
      const check = () => { const line = this.lines.find(predicate); if (line) { clearTimeout(timer); resolve(line); return true; } return false; };
      if (!check()) this.waiters.push(check);
    });
  }
  async end() {
    const result = await this.exited;
    clearTimeout(this.watchdog);
    return result;
  }
}
