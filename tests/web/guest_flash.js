// The page in Chromium inside the QEMU guest, over real WebHID: the browser
// enumerates the kernel's hidraw node of the uhid-served bootloader, and a
// managed policy grants 04D8:003C to the page's origin, so the page adopts
// the device with navigator.hid.getDevices() and no chooser. Flashes the
// file, starts the application, and prints what the page said.
//   node guest_flash.js URL HEX_FILE SHOT_DIR
'use strict';

const path = require('node:path');
const { chromium } = require('playwright-core');

async function main() {
  const [url, hexFile, shots] = process.argv.slice(2);
  const t0 = Date.now();
  const stamp = (what) => console.log('[' + (Date.now() - t0) + ' ms] ' + what);
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    chromiumSandbox: !(process.getuid && process.getuid() === 0),
    timeout: 180000,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  stamp('chromium ' + browser.version() + ' started');
  let ok = false;
  try {
    const page = await browser.newPage({ viewport: { width: 900, height: 1100 } });
    page.on('pageerror', (e) => stamp('page error: ' + e));
    page.setDefaultTimeout(120000);
    await page.goto(url);
    await page.waitForSelector('html[data-ready="true"]');
    stamp('page ready');
    // Granted by the policy: adopted without a chooser.
    await page.getByText('Connected:').waitFor();
    stamp('device: ' + (await page.locator('#device-status').innerText()).trim());
    await page.getByLabel('HEX file', { exact: true }).setInputFiles(hexFile);
    await page.getByText('is ready to flash').waitFor();
    const flashStart = Date.now();
    await page.getByRole('button', { name: 'Erase and flash' }).click();
    await page.locator('#outcome .notice').waitFor({ timeout: 600000 });
    const flashMs = Date.now() - flashStart;
    const outcome = (await page.locator('#outcome').innerText()).trim();
    await page.screenshot({ path: path.join(shots, 'guest-flashed.png'), fullPage: true });
    console.log('outcome: ' + outcome.replace(/\n+/g, ' | '));
    stamp('flash took ' + flashMs + ' ms');
    if (/was flashed/.test(outcome)) {
      const records = Number((outcome.match(/Records\s+([\d,]+) acknowledged/) || [0, '0'])[1].replace(/,/g, ''));
      if (records) console.log('ms per record: ' + (flashMs / (records + 2)).toFixed(1) + ' (erase and version included)');
      await page.getByRole('button', { name: 'Start application' }).click();
      await page.getByText('The application was started').waitFor();
      stamp('application started');
      ok = true;
    }
  } finally {
    await browser.close();
  }
  return ok;
}

main().then((ok) => process.exit(ok ? 0 : 1), (err) => {
  console.error('guest_flash: ' + (err && err.stack || err));
  process.exit(1);
});

