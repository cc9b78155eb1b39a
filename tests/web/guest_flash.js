// Chromium inside the QEMU guest, over real WebHID: the browser enumerates
// the kernel's hidraw node of the bootloader, a USB device there (usbhid
// over dummy_hcd), and a managed policy grants 04D8:003C to the pages'
// origins, so that the pages adopt the device with navigator.hid.getDevices()
// and no chooser.
//   node guest_flash.js page URL HEX_FILE OUT_DIR
//     the developers' page at URL flashes HEX_FILE and starts the application
//   node guest_flash.js update SITE_URL OUT_DIR
//     the npm package's example page in a maker's project: first
//     SITE_URL/wrong-sha256/, whose manifest names another digest (refused;
//     the device's count of reports, asked through OUT_DIR/snapshot, stays
//     0), then SITE_URL/index.html, which updates the device
// Prints what the pages said; exit 0 when each did what it should.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');

const t0 = Date.now();
const stamp = (what) => console.log('[' + (Date.now() - t0) + ' ms] ' + what);

async function developersPage(browser, url, hexFile, out) {
  const page = await newPage(browser);
  await page.goto(url);
  await page.waitForSelector('html[data-ready="true"]');
  stamp('page ready');
  // Granted by the policy: adopted without a chooser.
  await page.getByText('Connected:').waitFor();
  stamp('device: ' + (await page.locator('#device-status').innerText()).trim());
  await page.getByLabel('HEX file', { exact: true }).setInputFiles(hexFile);
  // Whatever the page then says of the file: a refusal is shown, not waited out.
  await page.locator('#file-status .notice').waitFor();
  const fileStatus = (await page.locator('#file-status').innerText()).trim();
  console.log('file: ' + fileStatus.replace(/\n+/g, ' | '));
  if (!/is ready to flash/.test(fileStatus)) return false;
  const flashStart = Date.now();
  await page.getByRole('button', { name: 'Erase and flash' }).click();
  await page.locator('#outcome .notice').waitFor({ timeout: 600000 });
  const flashMs = Date.now() - flashStart;
  const outcome = (await page.locator('#outcome').innerText()).trim();
  await page.screenshot({ path: path.join(out, 'guest-flashed.png'), fullPage: true });
  console.log('outcome: ' + outcome.replace(/\n+/g, ' | '));
  stamp('flash took ' + flashMs + ' ms');
  if (!/was flashed/.test(outcome)) return false;
  const records = Number((outcome.match(/Records\s+([\d,]+) acknowledged/) || [0, '0'])[1].replace(/,/g, ''));
  if (records) console.log('ms per record: ' + (flashMs / (records + 2)).toFixed(1) + ' (erase and version included)');
  await page.getByRole('button', { name: 'Start application' }).click();
  await page.getByText('The application was started').waitFor();
  stamp('application started');
  return true;
}

// The device's count of reports so far, from the device program itself.
async function reportsSoFar(out) {
  const done = path.join(out, 'snapshot.1.done');
  fs.writeFileSync(path.join(out, 'snapshot.1'), '');
  for (let i = 0; i < 200 && !fs.existsSync(done); i++) await new Promise((r) => setTimeout(r, 100));
  return fs.existsSync(done) ? Number(fs.readFileSync(done, 'utf8').trim()) : NaN;
}

async function makersPage(browser, site, out) {
  let ok = true;
  const check = (good, what) => {
    console.log((good ? 'ok    ' : 'FAIL  ') + what);
    ok = ok && good;
  };
  const wrong = await newPage(browser);
  await wrong.goto(site + '/wrong-sha256/index.html');
  await wrong.locator('vellix-update .notice.bad').waitFor();
  const refusal = (await wrong.locator('vellix-update').innerText()).trim();
  console.log('refusal: ' + refusal.replace(/\n+/g, ' | '));
  check(/is not the one the manifest names/.test(refusal) && /Nothing was sent/.test(refusal),
    'a manifest whose SHA-256 is wrong is refused');
  check(await wrong.locator('vellix-update button.update-button').isDisabled(), 'its button is not offered');
  const sent = await reportsSoFar(out);
  check(sent === 0, 'the device got no report from it (' + sent + ')');
  await wrong.close();

  const page = await newPage(browser);
  await page.goto(site + '/index.html');
  await page.locator('vellix-update[data-ready="true"]').waitFor();
  const button = page.locator('vellix-update button.update-button');
  stamp('example page ready: ' + (await button.innerText()).trim());
  const done = page.evaluate(() => new Promise((resolve) => document.querySelector('vellix-update')
    .addEventListener('vellix-done', (e) => resolve({ ok: e.detail.ok, result: e.detail.result }), { once: true })));
  const flashStart = Date.now();
  await button.click();
  const report = await done;
  const outcome = (await page.locator('vellix-update .notice').innerText()).trim();
  await page.screenshot({ path: path.join(out, 'guest-updated.png'), fullPage: true });
  console.log('outcome: ' + outcome.replace(/\n+/g, ' | '));
  stamp('update took ' + (Date.now() - flashStart) + ' ms');
  check(report.ok && report.result === 'passed' && /was updated to/.test(outcome),
    'the example page updated the device (result ' + report.result + ')');
  return ok;
}

async function newPage(browser) {
  const page = await browser.newPage({ viewport: { width: 900, height: 1100 } });
  page.on('pageerror', (e) => stamp('page error: ' + e));
  page.setDefaultTimeout(120000);
  return page;
}

async function main() {
  const [mode, ...args] = process.argv.slice(2);
  if (!(mode === 'page' && args.length === 3) && !(mode === 'update' && args.length === 2)) {
    console.error('usage: node guest_flash.js page URL HEX_FILE OUT_DIR | update SITE_URL OUT_DIR');
    return false;
  }
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    chromiumSandbox: !(process.getuid && process.getuid() === 0),
    timeout: 180000,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  stamp('chromium ' + browser.version() + ' started');
  try {
    return mode === 'page' ? await developersPage(browser, ...args) : await makersPage(browser, ...args);
  } finally {
    await browser.close();
  }
}

main().then((ok) => process.exit(ok ? 0 : 1), (err) => {
  console.error('guest_flash: ' + (err && err.stack || err));
  process.exit(1);
});
