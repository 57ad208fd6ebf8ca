// The browser half of bench/browser-bench: chromium opens the page the
// sharer serves, the PIN is typed and submitted, and each frame shown is
// read for the time pattern the sharer's screen carries.
//
//   node browser_bench.mjs <ip> <pin> <seconds>
// Prints one line:
//   browser: latency_p50_ms=… latency_p95_ms=… fps=… pin_to_first_frame_ms=…
// The latency runs from the clock drawn on the sharer's screen to the time
// chromium shows the frame (requestVideoFrameCallback's expectedDisplayTime).
// playwright-core as the interop test installs it, and its chromium.
import { launchChromium, sharerArguments } from '../../tests/interop/chromium.mjs';

const { ip, pin, rest } = sharerArguments('browser_bench.mjs', ' <seconds>');
const seconds = Number(rest[0] || 10);
const browser = await launchChromium();
let rc = 1;
try {
  const page = await (await browser.newContext({ viewport: { width: 1280, height: 720 } })).newPage();
  await page.goto(`http://${ip}:1986/`);
  await page.fill('#pin', pin);
  await page.click('#connect');
  await page.waitForFunction(() => window.lumenTiming.firstFrame > 0, null, { timeout: 30000 });
  const firstMs = await page.evaluate(() => window.lumenTiming.firstFrame - window.lumenTiming.submitted);
  await new Promise((r) => setTimeout(r, 1000));
  const seen = await page.evaluate((s) => new Promise((resolve) => {
    // time_pattern.h: 48 blocks of 24 px at (64, 64), 40 bits of ms and a check byte.
    const kBits = 48, kBlock = 24, kX = 64, kY = 64;
    const v = document.getElementById('video');
    const c = document.createElement('canvas');
    c.width = kBits * kBlock; c.height = kBlock;
    const g = c.getContext('2d', { willReadFrequently: true });
    const latencies = [];
    let frames = 0;
    const start = performance.now();
    const onFrame = (now, meta) => {
      frames++;
      g.drawImage(v, kX, kY, c.width, c.height, 0, 0, c.width, c.height);
      const px = g.getImageData(0, 0, c.width, c.height).data;
      let value = 0, checkByte = 0;
      for (let i = 0; i < kBits; i++) {
        const o = ((kBlock >> 1) * c.width + i * kBlock + (kBlock >> 1)) * 4;
        const bit = (px[o] * 11 + px[o + 1] * 16 + px[o + 2] * 5) / 32 > 128 ? 1 : 0;
        if (i < 40) value = value * 2 + bit; else checkByte = checkByte * 2 + bit;
      }
      let check = 0xa5;
      for (let i = 0, x = value; i < 5; i++, x = Math.floor(x / 256)) check ^= x % 256;
      if (check === checkByte) {
        const shownAt = performance.timeOrigin + meta.expectedDisplayTime;
        const span = 2 ** 40;
        let ms = shownAt - (shownAt % span) + value;
        if (ms > shownAt + 1000) ms -= span;
        latencies.push(shownAt - ms);
      }
      if (performance.now() - start < s * 1000) v.requestVideoFrameCallback(onFrame);
      else resolve({ latencies, fps: frames * 1000 / (performance.now() - start) });
    };
    v.requestVideoFrameCallback(onFrame);
  }), seconds);
  const sorted = seen.latencies.sort((a, b) => a - b);
  const at = (p) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.round(p * (sorted.length - 1)))] : 0);
  console.log(`browser: latency_p50_ms=${at(0.5).toFixed(0)} latency_p95_ms=${at(0.95).toFixed(0)} `
    + `fps=${seen.fps.toFixed(1)} pin_to_first_frame_ms=${firstMs.toFixed(0)} read=${sorted.length}`);
  rc = sorted.length ? 0 : 1;
} catch (e) {
  console.error('browser_bench:', String(e && e.stack || e));
} finally {
  await browser.closeAll();
}
process.exit(rc);
