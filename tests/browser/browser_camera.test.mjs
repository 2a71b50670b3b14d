// Unmodified browsers open the camera as a user's would: Chromium headless
// through the camera portal, and Firefox ESR under Xvfb with its PipeWire
// camera switched on. The page lists the devices, opens the camera, draws
// its frames into a canvas and reports the label and the colours it drew;
// they must be the camera's name and the producer's bars. A failure prints
// the browser's and the portal's lines that explain it.
//
// Needs a build (ORVANTA_BUILD_DIR) and the browsers; skips with the reason
// when something is missing (CI fails on a skip).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { BARS, HEIGHT, Session, WIDTH, barCentres, missing, which } from './session.mjs';

const build = process.env.ORVANTA_BUILD_DIR;
assert.ok(build, 'ORVANTA_BUILD_DIR names the build directory');

// Off by at most this much per channel: 8-bit YUV with 4:2:0 chroma, limited
// range, converted twice (by the camera and by the browser).
const TOLERANCE = 24;

const PAGE = `<!doctype html>
<html><body>
<video id="v" autoplay muted playsinline width="${WIDTH}" height="${HEIGHT}"></video>
<canvas id="c" width="${WIDTH}" height="${HEIGHT}"></canvas>
<script>
const points = ${JSON.stringify(barCentres())};
async function report(result) {
  await fetch('/result', { method: 'POST', body: JSON.stringify(result) });
}
(async () => {
  const result = {};
  try {
    const stream = await navigator.mediaDevices.getUserMedia({ video: { width: ${WIDTH}, height: ${HEIGHT} } });
    const devices = await navigator.mediaDevices.enumerateDevices();
    result.labels = devices.filter((d) => d.kind === 'videoinput').map((d) => d.label);
    const track = stream.getVideoTracks()[0];
    result.trackLabel = track.label;
    result.settings = track.getSettings();
    const video = document.getElementById('v');
    video.srcObject = stream;
    await video.play();
    const canvas = document.getElementById('c');
    const context = canvas.getContext('2d', { willReadFrequently: true });
    // The first frames may still be black or the camera's grey: drawn
    // again until the bars differ from one another, for at most 30 s.
    const deadline = Date.now() + 30000;
    for (;;) {
      await new Promise((resolve) => setTimeout(resolve, 200));
      context.drawImage(video, 0, 0, ${WIDTH}, ${HEIGHT});
      result.samples = points.map(([x, y]) => Array.from(context.getImageData(x, y, 1, 1).data.slice(0, 3)));
      const shown = video.videoWidth === ${WIDTH} && new Set(result.samples.map(String)).size > 1;
      if (shown || Date.now() > deadline) break;
    }
    result.size = [video.videoWidth, video.videoHeight];
  } catch (error) {
    result.error = String(error && (error.name + ': ' + error.message));
  }
  await report(result);
})();
</script></body></html>`;

// Serves the page on 127.0.0.1 (a secure context for getUserMedia) and
// resolves with what the page reports.
async function servePage() {
  let deliver;
  const page = {};
  page.reset = () => {
    page.result = new Promise((resolve) => {
      deliver = resolve;
    });
  };
  page.reset();
  const server = http.createServer((request, response) => {
    if (request.method === 'POST' && request.url === '/result') {
      let body = '';
      request.on('data', (chunk) => (body += chunk));
      request.on('end', () => {
        response.end('ok');
        try {
          deliver(JSON.parse(body));
        } catch (error) {
          deliver({ error: `unreadable report: ${error}` });
        }
      });
      return;
    }
    response.setHeader('content-type', 'text/html');
    response.end(PAGE);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  page.server = server;
  page.url = `http://127.0.0.1:${server.address().port}/`;
  return page;
}

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`no ${what} within ${ms / 1000} s`)), ms);
    }),
  ]);
}

function expectCamera(result, explain) {
  console.log(`the page drew: ${JSON.stringify({ ...result, settings: result.settings })}`);
  assert.equal(result.error, undefined, `the page failed: ${result.error}\n${explain()}`);
  assert.ok(result.labels.includes('Orvanta Camera'), `labels ${JSON.stringify(result.labels)}\n${explain()}`);
  assert.equal(result.trackLabel, 'Orvanta Camera');
  assert.deepEqual(result.size, [WIDTH, HEIGHT], `the video never showed a frame\n${explain()}`);
  result.samples.forEach((sample, index) => {
    const expected = BARS[index];
    const off = sample.map((value, channel) => Math.abs(value - expected[channel]));
    assert.ok(
      Math.max(...off) <= TOLERANCE,
      `bar ${index}: drew ${JSON.stringify(sample)} for the producer's ${JSON.stringify(expected)}`,
    );
  });
}

const absent = missing([['chromium', 'chromium']]);

describe('a browser opens the camera', { skip: absent ? `not installed: ${absent}` : false }, () => {
  let session;
  before(async () => {
    session = new Session(build);
    await session.startDesktop();
    await session.startCamera();
  });
  after(async () => {
    if (session) {
      await session.stop();
      session.remove();
    }
  });

  // With one format offered at a time, each YUV format a browser takes is
  // converted and read back; with all four, the one the browser picks.
  for (const format of ['all', 'I420', 'NV12', 'YUY2']) {
  test(`Chromium, headless, through the camera portal (${format === 'all' ? 'every format offered' : format})`, { timeout: 180000 }, async () => {
    if (format !== 'all') {
      await session.stopCamera();
      await session.startCamera({ ORVANTA_PIPEWIRE_FORMATS: format });
    }
    const page = await servePage();
    try {
      const chromiumArguments = (url) => [
        '--headless=new', '--no-sandbox', '--disable-gpu', '--use-fake-ui-for-media-stream',
        '--enable-features=WebRtcPipeWireCamera', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', '--disable-quic',
        `--user-data-dir=${path.join(session.root, 'chromium-profile')}`,
        '--enable-logging=stderr', '--vmodule=*camera_portal*=1,*pipewire_session*=1',
        url,
      ];
      // What Chromium has logged since `since`, a byte offset into its log.
      const chromiumLog = path.join(session.root, 'chromium.log');
      const logEnd = () => (fs.existsSync(chromiumLog) ? fs.statSync(chromiumLog).size : 0);
      const loggedSince = (since) => (fs.existsSync(chromiumLog) ? fs.readFileSync(chromiumLog).subarray(since).toString() : '');
      let since = logEnd();
      session.start('chromium', which('chromium'), chromiumArguments(page.url));
      const explain = () => session.explain(['chromium', 'portal', 'wireplumber', 'lens', 'relay']);
      let result;
      try {
        result = await withTimeout(page.result, 120000, "report from Chromium's page");
        // On a busy machine Chromium may ask the portal before WirePlumber
        // has granted it the camera, and then lists none: asked again, a
        // bounded number of times. A camera it never finds still fails.
        // A page whose video never showed a frame (2x2, black) is given one
        // more browser too, and says so; wrong colours fail at once.
        // Chromium's capture service also fails, now and then, a race check
        // of its own just as it starts the stream (a fatal "Check failed:
        // !race_checker...RaceDetected()" in its video_capture_pipewire.cc),
        // and the page reports NotReadableError or a timeout. That crash,
        // seen in the log of that browser, and only that, gets a few more
        // browsers of its own.
        const unshown = (report) => !report.error && report.size && report.size[0] !== WIDTH;
        const tripped = (report) =>
          Boolean(report.error) && /video_capture_pipewire\.cc[\s\S]*Check failed: !race_checker\d*\.RaceDetected\(\)/.test(loggedSince(since));
        let attempt = 1;
        let crashes = 0;
        for (;;) {
          const crashed = tripped(result);
          const retry = crashed ? crashes < 3 : attempt < 3 && (/^NotFoundError/.test(result.error || '') || unshown(result));
          if (!retry) break;
          if (crashed) ++crashes; else ++attempt;
          const why = crashed ? "Chromium's capture service failed its own race check"
            : result.error ? `failed: ${result.error}` : 'showed no frame';
          console.log(`Chromium started again: the last one ${why}`);
          await session.stopBrowser('chromium');
          page.reset();
          since = logEnd();
          session.start('chromium', which('chromium'), chromiumArguments(page.url));
          result = await withTimeout(page.result, 120000, "report from Chromium's page");
        }
      } catch (error) {
        assert.fail(`${error.message}\n${explain()}`);
      }
      expectCamera(result, explain);
    } finally {
      page.server.close();
      await session.stopBrowser('chromium');
    }
  });
  }

  test(
    'Firefox ESR, under Xvfb, with its PipeWire camera on',
    { timeout: 400000, skip: missing([['firefox-esr', 'firefox-esr'], ['xvfb-run', 'xvfb']]) || false },
    async () => {
      await session.stopCamera();
      await session.startCamera();
      const page = await servePage();
      const profile = path.join(session.root, 'firefox-profile');
      fs.mkdirSync(profile);
      fs.writeFileSync(
        path.join(profile, 'user.js'),
        'user_pref("media.webrtc.camera.allow-pipewire", true);\n' +
          'user_pref("media.navigator.permission.disabled", true);\n' +
          'user_pref("browser.shell.checkDefaultBrowser", false);\n' +
          'user_pref("datareporting.policy.dataSubmissionEnabled", false);\n' +
          'user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);\n' +
          'user_pref("app.update.enabled", false);\n',
      );
      const explain = () => session.explain(['firefox', 'portal', 'wireplumber', 'lens', 'relay']);
      const minidumps = () => {
        try {
          return fs.readdirSync(path.join(profile, 'minidumps')).filter((name) => name.endsWith('.dmp')).length;
        } catch {
          return 0;
        }
      };
      try {
        // Firefox ESR on these machines sometimes crashes right after the
        // portal grants the camera (a minidump, no report): started again a
        // few times. A wrong label or wrong colours still fail at once.
        let result;
        for (let attempt = 1; !result; ++attempt) {
          const crashes = minidumps();
          const firefox = session.start('firefox', which('xvfb-run'), [
            '-a', '-s', '-screen 0 1280x800x24', which('firefox-esr'), '--no-remote', '--profile', profile, page.url,
          ], {}, { group: true });
          const ended = new Promise((resolve) => firefox.once('exit', () => resolve('ended')));
          const outcome = await withTimeout(Promise.race([page.result, ended]), 300000, "report from Firefox's page")
            .catch((error) => assert.fail(`${error.message}\n${explain()}`));
          if (outcome !== 'ended') {
            // As with Chromium, asked before the portal had the camera.
            if (/^NotFoundError/.test(outcome.error || '') && attempt < 3) {
              await session.stopBrowser('firefox');
              page.reset();
              continue;
            }
            result = outcome;
            break;
          }
          const crashed = minidumps() > crashes;
          assert.ok(crashed && attempt < 3, `Firefox ended without a report (attempt ${attempt})\n${explain()}`);
          page.reset();
        }
        expectCamera(result, explain);
      } finally {
        page.server.close();
        await session.stopBrowser('firefox');
      }
    },
  );
});
