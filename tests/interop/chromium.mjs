// Debian's chromium for the browser tests and benchmarks, through
// playwright-core: exactly the flags given below, a fresh profile, and the
// pipe playwright talks over.
import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// The sharer's address and PIN from the command line (exits with the usage
// line without them).
export function sharerArguments(script, more = '') {
  const [ip, pin, ...rest] = process.argv.slice(2);
  if (!ip || !pin) {
    console.error(`usage: node ${script} <sharer ip> <pin>${more}`);
    process.exit(2);
  }
  return { ip, pin, rest, base: `http://${ip}:1986` };
}

// A headless chromium with `extraArgs` besides the standard ones; close()
// ends it and removes its profile.
export async function launchChromium(extraArgs = []) {
  const profile = mkdtempSync(join(tmpdir(), 'lumen-chromium-'));
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    ignoreDefaultArgs: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      ...extraArgs,
      `--user-data-dir=${profile}`,
      '--remote-debugging-pipe',
      'about:blank',
    ],
    timeout: 60000,
  });
  browser.closeAll = async () => {
    await browser.close().catch(() => {});
    rmSync(profile, { recursive: true, force: true });
  };
  return browser;
}
