// Runs inside a test app: drives the package's promise API and reports what
// happens as JSON lines. Nothing here keeps the process alive: whether it
// stays up is the package's doing. Arguments: the scenario.
import { activate, status, deactivate } from '../index.mjs';

const say = (object) => process.stdout.write(JSON.stringify(object) + '\n');
const outcome = (label, promise) => promise.then(
  (result) => say({ label, result }),
  (error) => say({ label, rejected: error.constructor.name, name: error.name, message: error.message, code: error.code ?? null }));
const onStatus = (state, message) => say({ state, message });
// What still holds the event loop once a promise settled, its own callbacks
// done: standard output's pipe, and nothing of the package's.
const holding = (label, promise) => promise.finally(() => setImmediate(() =>
  say({ label: `${label} settled`, holding: process.getActiveResourcesInfo() }))).catch(() => {});
process.on('exit', (code) => say({ exit: code }));

switch (process.argv[2]) {
  case 'once':
    holding('first', outcome('first', activate({ onStatus })));
    break;
  case 'twice':
    // The second call, made while the first is in flight, is refused by the addon.
    holding('first', outcome('first', activate({ onStatus })));
    outcome('second', activate({ onStatus: () => say({ unexpected: 'second onStatus' }) }));
    break;
  case 'abort': {
    const controller = new AbortController();
    holding('first', outcome('first', activate({
      signal: controller.signal,
      onStatus: (state, message) => { onStatus(state, message); if (state === 'awaiting-approval') controller.abort(); },
    })));
    break;
  }
  case 'abort-then-approve': {
    // Aborted while it waits; the user approves later. Once the first request
    // is over (until then the addon refuses another), a second activation
    // runs; it settles long after the first request's last status came in.
    const controller = new AbortController();
    const first = activate({
      signal: controller.signal,
      onStatus: (state, message) => { onStatus(state, message); if (state === 'awaiting-approval') controller.abort(); },
    });
    outcome('first', first);
    const keep = setInterval(() => {}, 1 << 30);
    const again = () => activate({ onStatus: (state) => say({ label: 'second status', of: state }) }).then(
      (result) => { say({ label: 'second', result }); clearInterval(keep); },
      (error) => {
        if (/must run once/.test(error.message)) { setTimeout(again, 50); return; }
        say({ label: 'second', rejected: error.message });
        clearInterval(keep);
      });
    first.catch(again);
    break;
  }
  case 'throw':
    holding('first', outcome('first', activate({
      onStatus: (state, message) => { onStatus(state, message); throw new Error(`onStatus threw on ${state}`); },
    })));
    break;
  case 'deactivate':
    // Through the bundle's relay, found from hostInfo().
    status().then((line) => {
      say({ label: 'before', status: line.state });
      return outcome('deactivate', deactivate({ onStatus }));
    }).then(() => status()).then((line) => say({ label: 'after', status: line.state }));
    break;
  default:
    say({ error: `unknown scenario ${process.argv[2]}` });
}
