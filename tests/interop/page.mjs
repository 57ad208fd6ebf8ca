// The page the sharer serves, in chromium (driven through playwright-core),
// as a watcher with nothing installed would use it: open the address, type
// the PIN, watch. Chromium runs as it comes (its host addresses hidden behind
// mDNS names), so the sharer is reached through peer-reflexive candidates.
//
//   node page.mjs <sharer ip> <pin>     (run by run.sh, which hands over the
//                                        sharer's input as descriptor 5)
// Env: LUMEN_NATIVE_VIEWER_LOG, the output of our own viewer watching at the
// same time ("decoded N" lines), which must go on growing meanwhile;
// LUMEN_SHARER_LOG, the sharer's output (its STATS lines: the rate it sent).
// Prints what it saw, one BENCH line of figures, and exits 0 when every check
// held, 1 otherwise.
import { closeSync, readFileSync } from 'node:fs';
import { request } from 'node:http';
import { launchChromium, sharerArguments } from './chromium.mjs';

const { ip, pin, base } = sharerArguments('page.mjs');
const say = (...a) => console.log('[page]', ...a);
const failures = [];
const check = (ok, what) => {
  say(ok ? 'ok  ' : 'FAIL', what);
  if (!ok) failures.push(what);
  return ok;
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// One raw request from this host, with the headers given (Host included).
function raw(method, path, headers, body = '') {
  return new Promise((resolve) => {
    const r = request({ host: ip, port: 1986, method, path, headers, setHost: false }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
    });
    r.on('error', (e) => resolve({ status: 0, headers: {}, text: String(e) }));
    r.end(body);
  });
}

function nativeDecoded() {
  const file = process.env.LUMEN_NATIVE_VIEWER_LOG;
  if (!file) return null;
  const m = [...readFileSync(file, 'utf8').matchAll(/^decoded (\d+)$/gm)];
  return m.length ? Number(m[m.length - 1][1]) : 0;
}

// The frame rates of the sharer's last `n` samples ("STATS <send> <recv>
// <fps>" lines of LUMEN_SHARER_LOG), the busy ones only.
function sharerSentFps(n) {
  const file = process.env.LUMEN_SHARER_LOG;
  if (!file) return [];
  const rates = [...readFileSync(file, 'utf8').matchAll(/^STATS (\S+) \S+ (\d+)$/gm)]
    .filter((m) => Number(m[1]) > 0).map((m) => Number(m[2]));
  return rates.slice(-n);
}

// The expected quarters of the desktop (run.sh paints them) and where to look.
const quarters = [
  { name: 'red', at: [0.25, 0.25], rgb: [0xd0, 0x20, 0x20] },
  { name: 'green', at: [0.75, 0.25], rgb: [0x20, 0xb0, 0x40] },
  { name: 'blue', at: [0.25, 0.75], rgb: [0x20, 0x40, 0xd0] },
  { name: 'yellow', at: [0.75, 0.75], rgb: [0xf0, 0xe0, 0x20] },
];

// A name of another site that resolves to the sharer: DNS rebinding.
const browser = await launchChromium([`--host-resolver-rules=MAP rebind.example ${ip}`]);

const figures = {};
try {
  // --- requests of other sites ------------------------------------------
  const foreignHost = await raw('POST', '/exchange', { Host: 'attacker.example:1986', 'Content-Type': 'application/json' },
    JSON.stringify({ pin: '000000', sdp: 'v=0' }));
  check(foreignHost.status === 421, `a foreign Host is refused (${foreignHost.status})`);
  const foreignOrigin = await raw('POST', '/exchange',
    { Host: `${ip}:1986`, Origin: 'http://attacker.example', 'Content-Type': 'text/plain' },
    JSON.stringify({ pin: '000000', sdp: 'v=0' }));
  check(foreignOrigin.status === 403 && foreignOrigin.text === 'Origin not allowed',
    `a foreign Origin is refused (${foreignOrigin.status} ${foreignOrigin.text})`);
  const preflight = await raw('OPTIONS', '/exchange', { Host: `${ip}:1986`, Origin: 'http://attacker.example',
    'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': 'content-type' });
  check(preflight.status >= 400 && !Object.keys(preflight.headers).some((h) => h.startsWith('access-control-')),
    `a preflight gets no permission (${preflight.status})`);

  {
    const context = await browser.newContext();
    const attacker = await context.newPage();
    // The name rebound to the sharer: the sharer refuses to serve it.
    const rebound = await attacker.goto('http://rebind.example:1986/').catch((e) => ({ status: () => 0, e }));
    check(rebound.status() === 421, `the page under a rebound name is refused (${rebound.status()})`);
    // Another site's page cannot read the sharer's answers.
    await context.route('http://attacker.example/', (route) => route.fulfill({
      status: 200, contentType: 'text/html', body: '<!DOCTYPE html><title>elsewhere</title>',
    }));
    await attacker.goto('http://attacker.example/');
    const read = await attacker.evaluate(async (url) => {
      const out = {};
      for (const [name, init] of [
        ['json', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"pin":"000000"}' }],
        ['simple', { method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: '{"pin":"000000"}' }],
        ['page', { method: 'GET' }],
      ]) {
        try {
          const r = await fetch(url + (name === 'page' ? '/' : '/exchange'), init);
          out[name] = `read ${r.status}`;
        } catch (e) {
          out[name] = 'refused';
        }
      }
      return out;
    }, base);
    check(Object.values(read).every((v) => v === 'refused'), `another site reads nothing: ${JSON.stringify(read)}`);
    await context.close();
  }

  // --- the page -----------------------------------------------------------
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error' || m.type() === 'warning') problems.push(`${m.type()}: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`exception: ${e.message}`));
  page.on('requestfailed', (r) => problems.push(`request failed: ${r.url()} ${r.failure()?.errorText}`));

  // The test keeps a hand on the page's connection (to ask it for the codec);
  // the page itself is left as it is.
  await page.addInitScript(() => {
    const Native = window.RTCPeerConnection;
    window.RTCPeerConnection = function (...args) {
      const pc = new Native(...args);
      window.testConnection = pc;
      return pc;
    };
    window.RTCPeerConnection.prototype = Native.prototype;
  });
  const served = await page.goto(base + '/');
  check(served.status() === 200, `GET / answers ${served.status()}`);
  const policy = served.headers()['content-security-policy'] || '';
  check(policy.startsWith("default-src 'none'"), 'the page comes with its policy');
  check(await page.locator('#pin').getAttribute('inputmode') === 'numeric', 'the PIN field asks for a number pad');

  // Right PIN: the picture, at the full rate, with its overlay.
  await page.fill('#pin', pin);
  const nativeBefore = nativeDecoded();
  await page.click('#connect');
  await page.waitForFunction(() => window.lumenTiming.firstFrame > 0, null, { timeout: 20000 });
  figures.pinToFirstFrameMs = Math.round(await page.evaluate(() => window.lumenTiming.firstFrame - window.lumenTiming.submitted));
  say('PIN to first frame', figures.pinToFirstFrameMs, 'ms');
  check(await page.isVisible('#video'), 'the video shows');
  await sleep(1500); // past the first pictures
  const rate = await page.evaluate(() => new Promise((resolve) => {
    const v = document.getElementById('video');
    let n = 0;
    const start = performance.now();
    const done = () => resolve({ fps: n * 1000 / (performance.now() - start), width: v.videoWidth, height: v.videoHeight });
    const count = () => {
      n++;
      if (performance.now() - start < 3000) v.requestVideoFrameCallback(count);
      else done();
    };
    v.requestVideoFrameCallback(count);
    setTimeout(done, 6000); // frames that stopped coming
  }));
  figures.shownFps = Math.round(rate.fps * 10) / 10;
  check(rate.width === 1920 && rate.height === 1080, `the picture is the desktop's size (${rate.width}x${rate.height})`);
  check(rate.fps > 0, `frames are shown (${figures.shownFps} per second)`);
  // Decoded at the rate sent: the overlay's figure (the browser's own
  // framesPerSecond), read over a few seconds. What the headless compositor
  // shows depends more on the machine's load.
  const decoded = [];
  for (let i = 0; i < 4; i++) {
    const m = /FPS (\d+)/.exec(await page.textContent('#stats'));
    decoded.push(m ? Number(m[1]) : 0);
    await sleep(1000);
  }
  decoded.sort((a, b) => a - b);
  figures.decodedFps = decoded[2];
  // Against what the sharer sent over the same seconds (its encoder keeps
  // 30 a second unless the machine is too busy for it).
  const sent = sharerSentFps(4).sort((a, b) => a - b);
  figures.sentFps = sent.length ? sent[sent.length >> 1] : 30;
  check(figures.decodedFps >= Math.min(28, figures.sentFps - 2),
    `decoded at the rate sent (${decoded.join(', ')} per second; the sharer sent ${sent.join(', ') || '30'})`);
  const colours = await page.evaluate((spots) => {
    const v = document.getElementById('video');
    const c = document.createElement('canvas');
    c.width = v.videoWidth; c.height = v.videoHeight;
    const g = c.getContext('2d', { willReadFrequently: true });
    g.drawImage(v, 0, 0);
    return spots.map((q) => Array.from(g.getImageData(Math.round(q.at[0] * c.width), Math.round(q.at[1] * c.height), 1, 1).data.slice(0, 3)));
  }, quarters);
  quarters.forEach((q, i) => {
    const got = colours[i];
    const off = Math.max(...got.map((v, k) => Math.abs(v - q.rgb[k])));
    check(off <= 24, `the ${q.name} quarter matches (got ${got.join(',')}, off by ${off})`);
  });
  const codec = await page.evaluate(async () => {
    const stats = await window.testConnection.getStats();
    for (const r of stats.values())
      if (r.type === 'inbound-rtp' && r.kind === 'video' && r.codecId) {
        const c = stats.get(r.codecId);
        return `${c.mimeType} ${c.sdpFmtpLine || ''}`;
      }
    return '';
  });
  check(/^video\/H264 /i.test(codec) && /packetization-mode=1/.test(codec) && /profile-level-id=42e0/i.test(codec),
    `H.264 constrained baseline, packetization-mode 1 (${codec})`);
  const overlay = await page.textContent('#stats');
  check(/⬇ \d+\.\d KB\/s/.test(overlay) && /FPS \d+/.test(overlay), `the overlay shows throughput and rate (${JSON.stringify(overlay)})`);

  // The buttons: sound on with one tap, full screen and back.
  check(await page.evaluate(() => document.getElementById('video').muted), 'the video starts muted');
  await page.click('#mute');
  check(!(await page.evaluate(() => document.getElementById('video').muted)) && (await page.textContent('#mute')) === '静音',
    'one tap unmutes');
  await page.click('#full');
  await page.waitForFunction(() => !!document.fullscreenElement, null, { timeout: 3000 }).catch(() => {});
  check(await page.evaluate(() => document.fullscreenElement?.id === 'stage'), 'full screen shows the stage');
  await page.click('#full');
  await page.waitForFunction(() => !document.fullscreenElement, null, { timeout: 3000 }).catch(() => {});

  // A phone's screen, both ways: the whole picture inside, letterboxed, the
  // buttons within reach.
  for (const [w, h] of [[390, 844], [844, 390]]) {
    await page.setViewportSize({ width: w, height: h });
    await sleep(200);
    const box = await page.evaluate(() => {
      const v = document.getElementById('video');
      const r = v.getBoundingClientRect();
      const b = document.getElementById('full').getBoundingClientRect();
      return { fit: getComputedStyle(v).objectFit, r: [r.left, r.top, r.width, r.height], b: [b.left, b.top, b.right, b.bottom] };
    });
    check(box.fit === 'contain' && box.r[0] === 0 && box.r[1] === 0 && box.r[2] === w && box.r[3] === h,
      `${w}x${h}: the picture is fitted whole (${box.fit}, ${box.r.join(' ')})`);
    check(box.b[0] >= 0 && box.b[1] >= 0 && box.b[2] <= w && box.b[3] <= h, `${w}x${h}: the buttons are on the screen`);
  }
  await page.setViewportSize({ width: 1280, height: 720 });

  if (nativeBefore !== null) {
    const nativeAfter = nativeDecoded();
    check(nativeAfter >= nativeBefore + 30, `our viewer decoded on meanwhile (${nativeBefore} -> ${nativeAfter})`);
  }
  check(problems.length === 0, `no console errors or failed requests while loading and watching ${JSON.stringify(problems)}`);
  problems.length = 0;

  // A wrong PIN, from another tab: the native viewer's words.
  const other = await context.newPage();
  const otherProblems = [];
  other.on('console', (m) => { if (m.type() === 'error') otherProblems.push(m.text()); });
  other.on('pageerror', (e) => otherProblems.push(`exception: ${e.message}`));
  await other.goto(base + '/');
  const wrong = pin.slice(0, 5) + String((Number(pin[5]) + 1) % 10);
  await other.fill('#pin', wrong);
  await other.click('#connect');
  await other.waitForFunction(() => document.getElementById('pinMessage').textContent !== '', null, { timeout: 10000 });
  check((await other.textContent('#pinMessage')) === '投屏码错误', `a wrong PIN shows 投屏码错误 (${await other.textContent('#pinMessage')})`);
  // More wrong guesses from this host: locked out, in the native viewer's words.
  let message = '';
  for (let i = 2; i < 14 && message !== '尝试次数过多，请稍后再试'; i++) {
    await other.fill('#pin', String((Number(pin) + i * 7919) % 1000000).padStart(6, '0'));
    await other.evaluate(() => { document.getElementById('pinMessage').textContent = ''; });
    await other.click('#connect');
    await other.waitForFunction(() => document.getElementById('pinMessage').textContent !== '', null, { timeout: 10000 });
    message = await other.textContent('#pinMessage');
  }
  check(message === '尝试次数过多，请稍后再试', `too many tries show 尝试次数过多，请稍后再试 (${message})`);
  // Only the refused requests themselves may show in the console.
  check(otherProblems.every((t) => /status of 4(03|29)/.test(t)), `nothing else went wrong ${JSON.stringify(otherProblems)}`);
  await other.close();
  check(await page.evaluate(() => document.getElementById('state').hidden), 'the watching tab watches on');

  // The sharer stops: the lost-connection words within 5 s, and a way back.
  const stoppedAt = Date.now();
  closeSync(5);
  const lost = await page.waitForFunction(() => document.getElementById('stateText').textContent === '连接已断开'
    && !document.getElementById('state').hidden, null, { timeout: 10000 }).then(() => true, () => false);
  figures.lostAfterMs = Date.now() - stoppedAt;
  check(lost && figures.lostAfterMs <= 5000, `the sharer's stop shows 连接已断开 (${figures.lostAfterMs} ms)`);
  check(await page.isVisible('#again'), 'it offers to connect again');
  // Connecting again to a sharer that is gone says so.
  await page.click('#again');
  await page.waitForFunction(() => document.getElementById('stateText').textContent === '连接已断开', null, { timeout: 10000 })
    .catch(() => {});
  check(await page.textContent('#stateText') === '连接已断开' && await page.isVisible('#again'),
    'connecting again to a stopped sharer says the connection is lost');
  const pageErrors = problems.filter((t) => t.startsWith('exception'));
  check(pageErrors.length === 0, `no script errors after the stop ${JSON.stringify(pageErrors)}`);
} catch (e) {
  check(false, 'error ' + String(e && e.stack || e));
} finally {
  await browser.closeAll();
}
say('BENCH', JSON.stringify(figures));
say(failures.length ? `${failures.length} checks failed` : 'all checks held');
process.exit(failures.length ? 1 : 0);
