// The web flasher in a real browser: Debian's Chromium, headless, driven by
// playwright-core. The page is the shipped package, unpacked into a
// temporary folder and opened from file:// as a user would; navigator.hid is
// a stand-in whose device is the strict simulated bootloader compiled to
// WebAssembly (hid_standin.js), so every frame the page sends is checked by
// the device and lands in its flash image.
//
// Inputs (scripts/test-all.sh sets them; defaults for a build by web/build.sh):
//   VELLIX_WEB_PACKAGE     the page's zip (build/packages/vellix-web-*.zip)
//   VELLIX_SIM_DEVICE_JS   the simulated bootloader (build/web/vellix-sim-device.js)
//   VELLIX_WEB_SHOTS       where the screenshots go (build/web/screenshots)
//   CHROMIUM               the browser; else chromium on PATH
'use strict';

const { test, before, after, describe } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pathToFileURL, fileURLToPath } = require('node:url');
const http = require('node:http');
const { chromium } = require('playwright-core');

const root = path.resolve(__dirname, '..', '..');
const sampleHex = path.join(root, 'examples', 'sample.hex');
const shots = process.env.VELLIX_WEB_SHOTS || path.join(root, 'build', 'web', 'screenshots');

function findPackage() {
  if (process.env.VELLIX_WEB_PACKAGE) return process.env.VELLIX_WEB_PACKAGE;
  const dir = path.join(root, 'build', 'packages');
  const zips = fs.existsSync(dir) ? fs.readdirSync(dir).filter((f) => /^vellix-web-.*\.zip$/.test(f)) : [];
  assert.equal(zips.length, 1, 'one vellix-web zip in ' + dir + ' (build it with web/build.sh)');
  return path.join(dir, zips[0]);
}

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = path.join(dir, name);
      if (fs.existsSync(p)) return p;
    }
  }
  throw new Error('no chromium on PATH: install Debian\'s chromium, or set CHROMIUM');
}

const standIn = [
  fs.readFileSync(process.env.VELLIX_SIM_DEVICE_JS || path.join(root, 'build', 'web', 'vellix-sim-device.js'), 'utf8'),
  fs.readFileSync(path.join(__dirname, 'hid_standin.js'), 'utf8'),
].join('\n');

let browser;
let work;
let pageUrl;

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'vellix-web-'));
  // The package as a user gets it: unpacked, opened as a file.
  execFileSync('/usr/bin/python3', ['-m', 'zipfile', '-e', findPackage(), work]);
  const top = fs.readdirSync(work).filter((f) => f.startsWith('vellix-web-'));
  assert.equal(top.length, 1, 'the zip holds one folder');
  const index = path.join(work, top[0], 'index.html');
  assert.ok(fs.existsSync(index), 'the package holds index.html');
  pageUrl = pathToFileURL(index).href;
  fs.mkdirSync(shots, { recursive: true });
  browser = await chromium.launch({
    executablePath: findChromium(),
    // Chromium's sandbox does not start as root; everyone else keeps it.
    chromiumSandbox: !(process.getuid && process.getuid() === 0),
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

// A page over a fresh stand-in shaped by config; page errors fail the test.
async function openPage(t, config, options) {
  let context = options && options.context;
  if (!context) {
    context = await browser.newContext({ viewport: (options && options.viewport) || { width: 900, height: 1100 } });
    t.after(() => context.close());
    await context.addInitScript({ content: 'window.__simHidConfig = ' + JSON.stringify(config || {}) + ';\n' + standIn });
  }
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error') problems.push(m.text()); });
  t.after(() => assert.deepEqual(problems, [], 'no script errors on the page'));
  await page.goto(pageUrl);
  await page.waitForSelector('html[data-ready="true"]');
  return page;
}

// A busy machine can take long to paint: a screenshot waits as long as a test may.
async function shot(page, name) {
  await page.screenshot({ path: path.join(shots, name + '.png'), fullPage: true, timeout: 120000 });
}

const device = (page) => page.evaluate(() => ({
  reports: window.__simHid.stats.reports.length,
  badReports: window.__simHid.stats.badReports,
  requests: window.__simHid.stats.requestDeviceCalls,
  log: window.__simHid.log(),
}));

async function chooseFile(page, file) {
  await page.getByLabel('HEX file', { exact: true }).setInputFiles(file);
}

// Connect from the keyboard: the button takes focus and Enter presses it.
async function connect(page) {
  await page.getByRole('button', { name: 'Connect…' }).focus();
  await page.keyboard.press('Enter');
  await page.getByText('Connected: Simulated bootloader').waitFor();
}

async function flashAndWait(page) {
  await page.getByRole('button', { name: 'Erase and flash' }).click();
  await page.locator('#outcome .notice').waitFor({ timeout: 60000 });
}

function objcopyImage(hexFile) {
  const out = path.join(work, path.basename(hexFile) + '.bin');
  execFileSync('objcopy', ['-I', 'ihex', '-O', 'binary', '--gap-fill', '0xFF', hexFile, out]);
  return fs.readFileSync(out);
}

describe('web flasher', () => {
  test('flashes the sample: the simulated flash is objcopy\'s reading of the file, then starts the application', async (t) => {
    const page = await openPage(t, { replyMs: 3 });
    await shot(page, '01-start');
    await chooseFile(page, sampleHex);
    await page.getByText('sample.hex is ready to flash').waitFor();
    const ready = await page.locator('#file-status').innerText();
    assert.match(ready, /422 in the file/);
    assert.match(ready, /6,688 bytes/);
    assert.match(ready, /0x0000F000–0x000109FF, 0x00010F00–0x00010F1F/);
    await connect(page);
    await shot(page, '02-ready');
    assert.deepEqual((await device(page)).requests, [{ filters: [{ vendorId: 0x04d8, productId: 0x003c }] }]);

    await page.getByRole('button', { name: 'Erase and flash' }).click();
    await page.waitForFunction(() => document.getElementById('progress').value >= 40);
    const during = await page.locator('#progress-text').innerText();
    assert.match(during, /^\d+ % · [\d,]+ of 6,688 bytes · [\d.]+ (KiB|B)\/s · .* left$/);
    await shot(page, '03-flashing');
    await page.locator('#outcome .notice').waitFor({ timeout: 60000 });
    await shot(page, '04-flashed');
    const summary = await page.locator('#outcome').innerText();
    assert.match(summary, /sample\.hex was flashed/);
    assert.match(summary, /Records\s+422 acknowledged/);
    assert.match(summary, /6,688 bytes/);
    assert.match(summary, /Bootloader version\s+1\.2/);
    assert.ok(await page.locator('#outcome').evaluate((e) => e === document.activeElement), 'focus moves to the outcome');

    const crc = summary.match(/CRC-32\s+(0x[0-9A-F]{8})/)[1];
    const expected = objcopyImage(sampleHex);
    assert.equal(crc, '0x' + crcOfSample());

    const d = await device(page);
    assert.deepEqual(d.log.violations, [], 'the device saw only well-formed frames');
    assert.deepEqual(d.badReports, []);
    const cmds = d.log.commands;
    assert.equal(cmds.length, 1 + 422 + 1);
    assert.ok(cmds.every((c) => c.accepted), 'every command carried out');
    assert.equal(cmds[0].command, 0x02, 'erase first');
    assert.equal(cmds[cmds.length - 1].command, 0x01, 'version last');
    assert.ok(d.log.endOfFileSeen);

    // The whole flash: the file's image where objcopy puts it, erased bytes everywhere else.
    const flash = Buffer.from(await page.evaluate(() => window.__simHid.flash(0, window.__simHid.flashSize())), 'hex');
    assert.equal(flash.length, 0x40000);
    assert.ok(flash.subarray(0xf000, 0xf000 + expected.length).equals(expected), 'the image equals objcopy\'s');
    assert.ok(flash.subarray(0, 0xf000).every((b) => b === 0xff), 'blank below the image');
    assert.ok(flash.subarray(0xf000 + expected.length).every((b) => b === 0xff), 'blank above the image');

    await page.getByRole('button', { name: 'Start application' }).click();
    await page.getByText('The application was started').waitFor();
    await shot(page, '05-started');
    const after = await device(page);
    assert.ok(after.log.jumped, 'the device got the jump');
    assert.equal(after.reports, 1 + 422 + 1 + 1);
    assert.equal(await page.getByRole('button', { name: 'Erase and flash' }).isDisabled(), true, 'no device left to flash');
  });

  test('a broken file shows each error with its line and sends nothing', async (t) => {
    const page = await openPage(t, { preGranted: true });
    await page.getByText('Connected: Simulated bootloader').waitFor();
    const lines = fs.readFileSync(sampleHex, 'utf8').split('\n');
    lines[6] = lines[6].slice(0, -2) + '00';                // line 7: wrong checksum
    lines[29] = lines[29].slice(0, 12) + 'G' + lines[29].slice(13); // line 30: not a hex digit
    lines.splice(lines.length - 2, 1);                        // the end-of-file record is gone
    // Dropped on the box, as a user drags it from a file manager.
    const dt = await page.evaluateHandle((text) => {
      const transfer = new DataTransfer();
      transfer.items.add(new File([text], 'broken.hex', { type: 'text/plain' }));
      return transfer;
    }, lines.join('\n'));
    await page.dispatchEvent('#drop', 'drop', { dataTransfer: dt });
    await page.getByText('broken.hex is not a valid Intel HEX file: 3 errors').waitFor();
    await shot(page, '06-broken-file');
    const errors = await page.locator('ol.errors li').allInnerTexts();
    assert.equal(errors.length, 3);
    assert.match(errors[0], /^line 7\s*checksum 0x00, 0x[0-9A-F]{2} expected$/);
    assert.match(errors[1], /^line 30\s*character 'G' at column 13 is not a hexadecimal digit$/);
    assert.match(errors[2], /^line 42\d\s*no end-of-file record/);
    assert.match(await page.locator('#file-status').innerText(), /Nothing was sent to the device/);
    assert.equal(await page.getByRole('button', { name: 'Erase and flash' }).isDisabled(), true);
    await page.getByRole('button', { name: 'Erase and flash' }).click({ force: true });

    // Many errors: the first ones listed, all of them counted.
    const many = fs.readFileSync(sampleHex, 'utf8').split('\n')
      .map((l, i) => (i >= 1 && i <= 25 ? l.slice(0, -2) + '00' : l)).join('\n');
    await page.getByLabel('HEX file', { exact: true })
      .setInputFiles({ name: 'many.hex', mimeType: 'text/plain', buffer: Buffer.from(many) });
    await page.getByText('many.hex is not a valid Intel HEX file: 25 errors').waitFor();
    assert.equal(await page.locator('ol.errors li').count(), 20);
    assert.match(await page.locator('#file-status').innerText(), /… and 5 more\./);

    const d = await device(page);
    assert.equal(d.reports, 0, 'nothing went to the device');
    assert.deepEqual(d.log.commands, []);
  });

  test('a record the device refuses stops the flash and names it, and the last acknowledged one', async (t) => {
    // A device with 64 KiB of flash: the sample's data at 0x10000 lies outside it.
    const page = await openPage(t, { flashSize: 0x10000 });
    await chooseFile(page, sampleHex);
    await connect(page);
    await flashAndWait(page);
    await shot(page, '07-refused');
    const text = await page.locator('#outcome').innerText();
    assert.match(text, /The device refused record 259 of 422 \(line 259: :1000000069782073616D706C65206170706C6963D4\)/);
    assert.match(text, /The last acknowledged record was record 258 of 422 \(line 258: :020000040001F9\)/);
    assert.match(text, /258 of 422 records, 4\.0 KiB \(4,096 bytes\)/);
    assert.equal(await page.getByRole('button', { name: 'Start application' }).isHidden(), true);
    const d = await device(page);
    const last = d.log.commands[d.log.commands.length - 1];
    assert.equal(d.log.commands.length, 1 + 259, 'nothing was sent after the refusal');
    assert.equal(last.accepted, false);
    assert.match(last.reason, /outside the flash/);
  });

  // The engine as the page's driver runs it, told of each event by hand: a
  // flash whose erase reply did not come leaves that reply owed, and the
  // next flash sends nothing until it came (dropped, not taken for the new
  // erase's) or its limit passed. A Stop while it waits sends nothing.
  test('a reply the last flash left owed is waited for and dropped, never taken for the next request\'s', async (t) => {
    const page = await openPage(t);
    const seen = await page.evaluate(async () => {
      const SEND = 0, WAIT = 2, DONE = 4;
      const engine = await VellixHid.loadEngine();
      const m = engine.m, h = engine.h;
      engine.load(new TextEncoder().encode(':020000040000FA\n:0400000001020304F2\n:00000001FF\n'));
      // SOH, the erase command, its CRC-16, EOT: the device's acknowledgement.
      const eraseAck = [0x01, 0x02, 0x42, 0x20, 0x04];
      const step = () => {
        const action = m._vx_next(h);
        return { action, timeout: m._vx_action_timeout(h), kind: m._vx_action_kind(h), request: m._vx_action_request(h) };
      };
      const out = {};
      m._vx_session_flash(h, 1, 1);
      out.first = [step()];
      m._vx_written(h);
      out.first.push(step());
      m._vx_reply_timed_out(h);
      out.first.push(step());
      out.firstReport = engine.report();

      m._vx_session_flash(h, 1, 1);
      out.settle = [step()];
      m._vx_reply_timed_out(h);  // a short wait ran out: the reply is still owed
      out.settle.push(step());
      const buffer = m._vx_reply_buffer(h);
      m.HEAPU8.fill(0, buffer, buffer + 64);
      m.HEAPU8.set(eraseAck, buffer);
      m._vx_reply(h);  // the late one: dropped
      out.after = step();
      m._vx_written(h);
      out.afterWait = step();
      m._vx_reply(h);  // the new erase's own
      out.record = step();

      // A fresh owed reply, then a Stop while it is awaited.
      m._vx_written(h);
      step();
      m._vx_reply_timed_out(h);
      m._vx_session_flash(h, 1, 1);
      out.beforeStop = step();
      m._vx_cancel(h);
      out.stopped = step();
      out.stoppedReport = engine.report();
      return { out, SEND, WAIT, DONE };
    });
    const { out, SEND, WAIT, DONE } = seen;
    assert.deepEqual(out.first.map((s) => s.action), [SEND, WAIT, DONE]);
    assert.equal(out.firstReport.reply, 'timed-out');
    for (const s of out.settle) {
      assert.equal(s.action, WAIT, 'nothing is sent while the erase reply is owed');
      assert.ok(s.timeout > 0 && s.timeout <= 100, 'waited for in short waits: ' + s.timeout);
      assert.equal(s.request, 0);
    }
    assert.equal(out.after.action, SEND, 'then the erase goes');
    assert.equal(out.after.kind, 0);
    assert.equal(out.afterWait.action, WAIT);
    assert.equal(out.afterWait.timeout, 60000, 'the erase\'s own reply, under the erase limit');
    assert.equal(out.record.action, SEND, 'its own reply acknowledged the erase');
    assert.equal(out.record.kind, 1);
    assert.equal(out.beforeStop.action, WAIT);
    assert.equal(out.stopped.action, DONE);
    assert.equal(out.stoppedReport.reason, 'cancelled');
    assert.equal(out.stoppedReport.request, 'none', 'nothing was sent');
  });

  test('a device that vanishes mid-flash: the page names the last acknowledged record', async (t) => {
    const page = await openPage(t, { unplugAfter: 100 });
    await chooseFile(page, sampleHex);
    await connect(page);
    await flashAndWait(page);
    await shot(page, '08-device-gone');
    const text = await page.locator('#outcome').innerText();
    assert.match(text, /The device disconnected during the/);
    assert.match(text, /The last acknowledged record was record 100 of 422 \(line 100: :10F6200/);
    assert.match(text, /100 of 422 records, 1\.5 KiB \(1,584 bytes\)/);
    assert.match(text, /Plug the device in again/);
    const d = await device(page);
    assert.equal(d.reports, 1 + 100, 'no report reached the device after it left');
  });

  test('Stop ends the flash between two exchanges: nothing is sent after it, and the page says the flash is incomplete', async (t) => {
    const page = await openPage(t, { replyMs: 5 });
    await chooseFile(page, sampleHex);
    await connect(page);
    await page.getByRole('button', { name: 'Erase and flash' }).click();
    await page.waitForFunction(() => document.getElementById('progress').value >= 20);
    await page.getByRole('button', { name: 'Stop' }).click();
    await page.locator('#outcome .notice').waitFor();
    const text = await page.locator('#outcome').innerText();
    assert.match(text, /The flash was stopped/);
    assert.match(text, /The device is now erased and partly written, and a page opened later cannot tell: flash it again/);
    const acknowledged = Number(text.match(/(\d+) of 422 records/)[1]);
    assert.ok(acknowledged > 0 && acknowledged < 422);
    assert.match(text, new RegExp('The last acknowledged record was record ' + acknowledged + ' of 422 \\(line ' + acknowledged + ':'));
    // Let any late report show before counting.
    await page.waitForTimeout(100);
    const d = await device(page);
    assert.equal(d.reports, 1 + acknowledged, 'the erase and the acknowledged records, nothing more');
    assert.ok(d.log.commands.every((c) => c.accepted));
    assert.equal(await page.getByRole('button', { name: 'Start application' }).isHidden(), true);
  });

  test('a browser without WebHID says which browsers have it, and still checks files', async (t) => {
    const page = await openPage(t, { noWebHid: true });
    const support = page.getByRole('alert').filter({ hasText: 'This browser cannot flash the device' });
    await support.waitFor();
    const text = await support.innerText();
    assert.match(text, /no WebHID/);
    assert.match(text, /Google Chrome/);
    assert.match(text, /Microsoft Edge/);
    assert.match(text, /Firefox and Safari do not have it/);
    assert.equal(await page.getByRole('button', { name: 'Connect…' }).isDisabled(), true);
    await chooseFile(page, sampleHex);
    await page.getByText('sample.hex is ready to flash').waitFor();
    await shot(page, '09-no-webhid');
    assert.equal(await page.getByRole('button', { name: 'Erase and flash' }).isDisabled(), true);
  });

  test('permission refused: no device chosen, or one the browser may not open, each says what to do', async (t) => {
    const cancelled = await openPage(t, { chooser: 'cancel' });
    await cancelled.getByRole('button', { name: 'Connect…' }).click();
    const none = await cancelled.locator('#device-status').innerText();
    assert.match(none, /No device was chosen/);
    assert.match(none, /udev rule/);

    const locked = await openPage(t, { openFails: true });
    await chooseFile(locked, sampleHex);
    await locked.getByRole('button', { name: 'Connect…' }).click();
    await locked.getByText('The browser could not open').waitFor();
    await shot(locked, '10-not-opened');
    const text = await locked.locator('#device-status').innerText();
    assert.match(text, /NotAllowedError: Failed to open the device/);
    assert.match(text, /On Linux, the browser may open the device only with the udev rule/);
    assert.match(text, /70-vellix\.rules/);
    // The rule's one line, as the package holds it beside the page.
    const shipped = fs.readFileSync(path.join(path.dirname(fileURLToPath(pageUrl)), '70-vellix.rules'), 'utf8');
    assert.equal(shipped, fs.readFileSync(path.join(root, 'udev', '70-vellix.rules'), 'utf8'));
    const rule = shipped.split('\n').filter((l) => l.startsWith('KERNEL'));
    assert.equal(rule.length, 1);
    assert.ok(text.includes(rule[0]), 'the page shows the rule: ' + text);
    assert.match(text, /sudo install -m 0644 70-vellix\.rules \/etc\/udev\/rules\.d\//);
    assert.equal(await locked.getByRole('button', { name: 'Erase and flash' }).isDisabled(), true);
    assert.equal((await device(locked)).reports, 0);
  });
});

// Python's zlib CRC-32 of the sample's data bytes in address order: its two
// runs (examples/README.md) out of objcopy's reading, without the gap fill.
function crcOfSample() {
  const image = objcopyImage(sampleHex);  // from 0xF000
  const data = Buffer.concat([image.subarray(0, 0x10a00 - 0xf000), image.subarray(0x10f00 - 0xf000, 0x10f20 - 0xf000)]);
  assert.equal(data.length, 6688);
  return execFileSync('/usr/bin/python3', ['-c', 'import sys, zlib; print("%08X" % zlib.crc32(sys.stdin.buffer.read()))'],
    { input: data }).toString().trim();
}

// An Intel HEX record with its checksum, from its fields.
function hexRecord(type, offset, data) {
  const bytes = [data.length, (offset >> 8) & 0xff, offset & 0xff, type, ...data];
  const sum = (0x100 - (bytes.reduce((a, b) => a + b, 0) & 0xff)) & 0xff;
  return ':' + [...bytes, sum].map((b) => b.toString(16).toUpperCase().padStart(2, '0')).join('');
}

const hexFile = (...records) => Buffer.from(records.join('\n') + '\n');

describe('the flasher\'s promises on the page', () => {
  // Each a file the flasher refuses in one sentence, with its hint: the
  // page gives the same words and sends nothing.
  const elf = Buffer.concat([Buffer.from([0x7f, 0x45, 0x4c, 0x46, 1, 1, 1, 0]), Buffer.alloc(600)]);
  const png = Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), Buffer.alloc(600, 7)]);
  const wrongFiles = [
    { name: 'blank.hex', data: hexFile(':00000001FF'),
      says: 'blank.hex holds no data; nothing to flash', hint: 'to erase the device, run `vellix erase`' },
    { name: 'firmware.elf', data: elf,
      says: 'firmware.elf: this is an ELF file, not Intel HEX; convert it with objcopy -O ihex firmware.elf firmware.hex' },
    { name: 'logo.png', data: png, says: 'logo.png: this is binary data, not Intel HEX text' },
    { name: 'bom.hex', data: Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf]), fs.readFileSync(sampleHex)]),
      says: 'bom.hex: the file begins with a UTF-8 byte-order mark (EF BB BF), which is not part of Intel HEX: save it without one' },
    { name: 'firmware.s19', data: Buffer.from('S00600004844521B\nS1130000000102030405060708090A0B0C0D0E0F74\nS9030000FC\n'),
      says: 'firmware.s19: this is a Motorola S-record file, not Intel HEX; convert it with objcopy -I srec -O ihex firmware.s19 firmware.hex' },
    { name: 'past.hex', data: hexFile(hexRecord(0, 0xfff8, Array(16).fill(0x11)), ':00000001FF'),
      says: 'past.hex is not a valid Intel HEX file: 1 error',
      hint: 'if the data are meant to run on past 0xFFFF, objcopy -I ihex -O ihex past.hex fixed.hex rewrites the file' },
  ];
  test('a wrong kind of file, or one without data, gets the flasher\'s words and sends nothing', async (t) => {
    const page = await openPage(t, { preGranted: true });
    await page.getByText('Connected: Simulated bootloader').waitFor();
    for (const f of wrongFiles) {
      await page.getByLabel('HEX file', { exact: true }).setInputFiles({ name: f.name, mimeType: 'application/octet-stream', buffer: f.data });
      const status = page.locator('#file-status .notice.bad');
      await status.filter({ hasText: f.name }).waitFor();
      const text = await status.innerText();
      assert.ok(text.includes(f.says), f.name + ': ' + text);
      if (f.hint) assert.ok(text.toLowerCase().includes(f.hint.toLowerCase()), f.name + ' hints: ' + text);
      assert.ok(!/no start code|byte 0x/.test(text), f.name + ' in one sentence, not line by line: ' + text);
      assert.equal(await page.getByRole('button', { name: 'Erase and flash' }).isDisabled(), true, f.name);
      await page.getByRole('button', { name: 'Erase and flash' }).click({ force: true });
    }
    await page.waitForTimeout(100);
    const d = await device(page);
    assert.equal(d.reports, 0, 'no report went to the device');
    assert.ok(Buffer.from(await page.evaluate(() => window.__simHid.flash(0xf000, 16)), 'hex').every((b) => b === 0xff),
      'the flash was never touched');
  });

  test('the engine itself refuses a file without data, whatever the page asks', async (t) => {
    const page = await openPage(t);
    const started = await page.evaluate(async () => {
      const engine = await VellixHid.loadEngine();
      engine.load(new TextEncoder().encode(':020000040000FA\n:00000001FF\n'), 'blank.hex');
      return engine.m._vx_session_flash(engine.h, 1, 1);
    });
    assert.equal(started, 0);
  });

  test('Stop answers at once while the device is silent, the wait ticks, and no stale line is left', async (t) => {
    for (const stop of [true, false]) {
      const page = await openPage(t, { silent: true });
      await chooseFile(page, sampleHex);
      await connect(page);
      await page.getByRole('button', { name: 'Erase and flash' }).click();
      await page.getByText('Waiting for the device to erase').waitFor();
      await page.waitForFunction(() => /\(([1-9]\d*\.\d|\d{2,}) s\)/.test(document.getElementById('progress-text').textContent),
        null, { timeout: 10000 });
      if (stop) {
        await page.getByRole('button', { name: 'Stop' }).click();
        const text = await page.locator('#progress-text').innerText();
        assert.match(text, /^Stopping: the device has up to \d+ s left to answer/);
        assert.equal(await page.getByRole('button', { name: 'Stop' }).isVisible(), false, 'Stop is taken, not offered again');
        const first = Number(text.match(/up to (\d+) s/)[1]);
        assert.ok(first > 50 && first < 60, text);
      }
      await page.evaluate(() => window.__simHid.unplug());
      await page.locator('#outcome .notice').waitFor({ timeout: 10000 });
      const left = await page.locator('#progress-area').innerText();
      assert.ok(!/Waiting|Stopping/.test(left), 'no stale line: ' + left);
      assert.match(await page.locator('#outcome').innerText(), /disconnected during the erase/);
    }
  });

  test('one tab at a time flashes a device: a second tab is told it is busy and sends nothing', async (t) => {
    const a = await openPage(t, { replyMs: 5 });
    const b = await openPage(t, null, { context: a.context() });
    for (const page of [a, b]) {
      await chooseFile(page, sampleHex);
      await connect(page);
    }
    await a.getByRole('button', { name: 'Erase and flash' }).click();
    await a.waitForFunction(() => document.getElementById('progress').value >= 10);
    await b.getByRole('button', { name: 'Erase and flash' }).click();
    await b.locator('#outcome').getByText('busy in another tab').waitFor();
    await shot(b, '11-busy-in-another-tab');
    assert.equal((await device(b)).reports, 0, 'the second tab sent nothing');
    await a.locator('#outcome .notice').waitFor({ timeout: 60000 });
    assert.match(await a.locator('#outcome').innerText(), /sample\.hex was flashed/);
    // Once the first tab is done, the second may flash.
    await b.getByRole('button', { name: 'Erase and flash' }).click();
    await b.locator('#outcome').getByText('sample.hex was flashed').waitFor({ timeout: 60000 });
  });

  test('the last file chosen is the one flashed, though an earlier one is read later', async (t) => {
    const page = await openPage(t, { preGranted: true });
    await page.getByText('Connected: Simulated bootloader').waitFor();
    // The first file's read finishes last, as a large file's does.
    await page.evaluate(() => {
      const read = Blob.prototype.arrayBuffer;
      Blob.prototype.arrayBuffer = function () {
        const bytes = read.call(this);
        return this.name === 'big.hex' ? bytes.then((b) => new Promise((r) => setTimeout(() => r(b), 500))) : bytes;
      };
    });
    const input = page.getByLabel('HEX file', { exact: true });
    await input.setInputFiles({ name: 'big.hex', mimeType: 'text/plain', buffer: hexFile(hexRecord(0, 0, [1, 2, 3, 4]), ':00000001FF') });
    await input.setInputFiles(sampleHex);
    await page.getByText('sample.hex is ready to flash').waitFor();
    await page.waitForTimeout(800);
    assert.match(await page.locator('#file-status').innerText(), /sample\.hex is ready to flash/);
    await flashAndWait(page);
    assert.match(await page.locator('#outcome').innerText(), /sample\.hex was flashed/);
    assert.equal((await device(page)).reports, 1 + 422 + 1, 'the sample\'s records were sent');
  });
});

describe('the page for every user', () => {
  test('keyboard only: focus goes to Stop, Escape stops, the result takes focus once, progress is told every tenth', async (t) => {
    const page = await openPage(t, { replyMs: 4 });
    await page.evaluate(() => {
      window.__told = [];
      new MutationObserver(() => window.__told.push(document.getElementById('announce').textContent))
        .observe(document.getElementById('announce'), { childList: true, characterData: true, subtree: true });
    });
    await chooseFile(page, sampleHex);
    await connect(page);
    await page.getByRole('button', { name: 'Erase and flash' }).focus();
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.activeElement.id === 'stop', null, { timeout: 5000 });
    await page.waitForFunction(() => document.getElementById('progress').value >= 30);
    await page.keyboard.press('Escape');
    await page.locator('#outcome .notice').waitFor();
    assert.match(await page.locator('#outcome').innerText(), /The flash was stopped/);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'outcome', 'the result has the focus');
    // Told once: by the focus, not by a live region or an alert as well.
    assert.equal(await page.locator('#outcome').getAttribute('aria-live'), null);
    assert.equal(await page.locator('#outcome [role]').count(), 0);
    const told = await page.evaluate(() => window.__told.filter((x) => x));
    assert.ok(told.length >= 3 && told.length <= 11, 'every tenth: ' + told.join(' | '));
    for (const line of told) assert.match(line, /^Flashed \d0 percent$/);
  });

  test('leaving mid-flash asks first; once done, the page leaves without asking', async (t) => {
    const page = await openPage(t, { replyMs: 5 });
    await chooseFile(page, sampleHex);
    await connect(page);
    await page.getByRole('button', { name: 'Erase and flash' }).click();
    await page.waitForFunction(() => document.getElementById('progress').value >= 10);
    const dialog = await new Promise((resolve) => {
      // A page that does not ask closes: the flash would not end.
      page.once('close', () => resolve('closed without asking'));
      page.once('dialog', async (d) => { resolve(d.type()); await d.dismiss(); });
      page.close({ runBeforeUnload: true });
    });
    assert.equal(dialog, 'beforeunload');
    await page.locator('#outcome .notice').waitFor({ timeout: 60000 });
    assert.match(await page.locator('#outcome').innerText(), /sample\.hex was flashed/, 'staying lets the flash end');
    let again = false;
    page.on('dialog', (d) => { again = true; d.dismiss(); });
    await page.close({ runBeforeUnload: true });
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(again, false);
  });

  test('the log holds each step with its time, the file, the version and the outcome, and copies and saves', async (t) => {
    const page = await openPage(t, { replyMs: 1 });
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write']).catch(() => {});
    await chooseFile(page, sampleHex);
    await connect(page);
    await flashAndWait(page);
    await page.getByRole('button', { name: 'Copy' }).click();
    await page.getByText('The log was copied.').waitFor();
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    const lines = copied.trim().split('\n');
    for (const line of lines) assert.match(line, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z  \S/);
    const crc = '0x' + crcOfSample();
    assert.match(copied, new RegExp('file sample\\.hex: 18,\\d{3} bytes, 422 records, 6,688 data bytes, CRC-32 ' + crc));
    assert.match(copied, /device Simulated bootloader \(04D8:003C\) connected/);
    assert.match(copied, /erase sent\n.*erase acknowledged; records sent\n.*every record acknowledged; version requested/);
    assert.match(copied, /outcome: sample\.hex was flashed \(422 records acknowledged, 6,688 data bytes, bootloader version 1\.2\); result passed/);

    const [text] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Save log' }).click()]);
    assert.equal(text.suggestedFilename(), 'vellix-log.txt');
    assert.equal(fs.readFileSync(await text.path(), 'utf8'), copied);
    const [json] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Save outcome (JSON)' }).click()]);
    const outcome = JSON.parse(fs.readFileSync(await json.path(), 'utf8'));
    assert.equal(outcome.ok, true);
    assert.equal(outcome.acknowledged, 422);
    assert.equal(outcome.version, '1.2');
    assert.equal(outcome.result, 'passed');
    assert.deepEqual(outcome.file, { name: 'sample.hex', bytes: fs.statSync(sampleHex).size, crc32: crc });
  });

  test('at 360 px nothing scrolls sideways: a long file name, a refused record, the log', async (t) => {
    const page = await openPage(t, { flashSize: 0x10000 }, { viewport: { width: 360, height: 800 } });
    const long = 'firmware-for-the-device-with-a-very-long-name-from-the-build-server-0123456789abcdef.hex';
    await page.getByLabel('HEX file', { exact: true })
      .setInputFiles({ name: long, mimeType: 'text/plain', buffer: fs.readFileSync(sampleHex) });
    await page.getByText(long + ' is ready to flash').waitFor();
    await connect(page);
    await flashAndWait(page);
    assert.match(await page.locator('#outcome').innerText(), /The device refused record 259/);
    await shot(page, '12-narrow');
    const widths = await page.evaluate(() => ({ page: document.documentElement.scrollWidth, view: window.innerWidth }));
    assert.ok(widths.page <= widths.view, 'the page is ' + widths.page + ' px wide in a ' + widths.view + ' px window');
  });

  test('served over http from localhost, with its Content-Security-Policy: every request is served, the console stays clean', async (t) => {
    const dir = path.dirname(fileURLToPath(pageUrl));
    const asked = [];
    const server = http.createServer((req, res) => {
      const name = decodeURIComponent(new URL(req.url, 'http://localhost').pathname).replace(/^\/+/, '') || 'index.html';
      const file = path.join(dir, name);
      asked.push(name);
      if (!file.startsWith(dir) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
        res.writeHead(404).end();
        return;
      }
      const type = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' }[path.extname(file)];
      res.writeHead(200, { 'Content-Type': type || 'application/octet-stream' }).end(fs.readFileSync(file));
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    t.after(() => server.close());
    const context = await browser.newContext({ viewport: { width: 900, height: 1100 } });
    t.after(() => context.close());
    await context.addInitScript({ content: 'window.__simHidConfig = {};\n' + standIn });
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(String(e)));
    page.on('console', (m) => { if (m.type() === 'error' || m.type() === 'warning') problems.push(m.text()); });
    page.on('requestfailed', (r) => problems.push('failed: ' + r.url()));
    page.on('response', (r) => { if (r.status() >= 400) problems.push(r.status() + ': ' + r.url()); });
    await page.goto('http://localhost:' + server.address().port + '/');
    await page.waitForSelector('html[data-ready="true"]');
    const csp = await page.locator('meta[http-equiv="Content-Security-Policy"]').getAttribute('content');
    assert.match(csp, /^default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self'/);
    await chooseFile(page, sampleHex);
    await connect(page);
    await flashAndWait(page);
    assert.match(await page.locator('#outcome').innerText(), /sample\.hex was flashed/);
    // A script the page did not bring is refused.
    const injected = await page.evaluate(() => new Promise((resolve) => {
      const s = document.createElement('script');
      s.textContent = 'window.__ran = true;';
      document.addEventListener('securitypolicyviolation', (e) => resolve(e.violatedDirective), { once: true });
      document.body.append(s);
    }));
    assert.match(injected, /^script-src/);
    problems.splice(0, problems.length, ...problems.filter((p) => !/inline script/i.test(p)));
    assert.deepEqual(problems, []);
    assert.ok(asked.includes('favicon.svg'), 'the icon was asked for: ' + asked.join(', '));
  });
});

// Serves the files of the folders given, the first that has a name, from
// 127.0.0.1; every path asked is kept.
async function serve(t, folders) {
  const asked = [];
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript', '.css': 'text/css',
    '.svg': 'image/svg+xml', '.json': 'application/json' };
  const server = http.createServer((req, res) => {
    const name = decodeURIComponent(new URL(req.url, 'http://localhost').pathname).replace(/^\/+/, '') || 'index.html';
    asked.push(name);
    for (const dir of folders) {
      const file = path.join(dir, name);
      if (file.startsWith(dir + path.sep) && fs.existsSync(file) && fs.statSync(file).isFile()) {
        res.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' })
          .end(fs.readFileSync(file));
        return;
      }
    }
    res.writeHead(404).end();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => server.close());
  return { port: server.address().port, asked };
}

// A folder with a manifest (the example's, changed by edit) and the sample.
function makerFolder(edit) {
  const dir = fs.mkdtempSync(path.join(work, 'maker '));
  const manifest = JSON.parse(fs.readFileSync(path.join(root, 'examples', 'manifest.json'), 'utf8'));
  fs.writeFileSync(path.join(dir, 'manifest.json'), typeof edit === 'string' ? edit : JSON.stringify(Object.assign(manifest, edit)));
  fs.copyFileSync(sampleHex, path.join(dir, 'sample.hex'));
  return dir;
}

// The maker's page on a fresh stand-in, opened at url; page errors fail the test.
async function openUpdate(t, url, config) {
  const context = await browser.newContext({ viewport: { width: 900, height: 900 } });
  t.after(() => context.close());
  await context.addInitScript({ content: 'window.__simHidConfig = ' + JSON.stringify(config || {}) + ';\n' + standIn });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  t.after(() => assert.deepEqual(problems, [], 'no script errors on the page'));
  await page.goto(url);
  return page;
}

const siteDir = () => path.dirname(fileURLToPath(pageUrl));

describe('the maker\'s update page', () => {
  test('the example manifest names the sample by its SHA-256', () => {
    const manifest = JSON.parse(fs.readFileSync(path.join(root, 'examples', 'manifest.json'), 'utf8'));
    const sha = require('node:crypto').createHash('sha256').update(fs.readFileSync(sampleHex)).digest('hex');
    assert.equal(manifest.sha256, sha);
    assert.equal(manifest.firmware, 'sample.hex');
  });

  test('from manifest.json beside the page: checks, flashes the sample, starts the application', async (t) => {
    const server = await serve(t, [siteDir(), makerFolder({})]);
    const page = await openUpdate(t, 'http://localhost:' + server.port + '/update.html', { replyMs: 1 });
    const button = page.getByRole('button', { name: 'Update Vellix sample board to 2.4' });
    await page.locator('vellix-update[data-ready="true"]').waitFor();
    assert.match(await page.locator('h2').innerText(), /^Update Vellix sample board to 2\.4$/);
    assert.match(await page.locator('vellix-update').innerText(), /Fixes the start-up delay/);
    assert.equal((await device(page)).reports, 0, 'nothing is sent before the button');
    await shot(page, '20-update-ready');
    await button.click();
    await page.getByText('Vellix sample board was updated to 2.4').waitFor({ timeout: 60000 });
    await shot(page, '21-update-done');
    const flash = Buffer.from(await page.evaluate(() => window.__simHid.flash(0xf000, 0x40000 - 0xf000)), 'hex');
    const image = objcopyImage(sampleHex);
    assert.ok(flash.subarray(0, image.length).equals(image), 'the device holds objcopy\'s reading of the sample');
    assert.ok(flash.subarray(image.length).every((b) => b === 0xff), 'blank above the image');
    const d = await device(page);
    assert.ok(d.log.jumped, 'the device got the jump');
    assert.equal(d.reports, 1 + 422 + 1 + 1);
    assert.ok(server.asked.includes('manifest.json') && server.asked.includes('sample.hex'), server.asked.join(', '));
  });

  // Each refusal is said before anything is sent, and the button is never offered.
  const refusals = [
    ['a SHA-256 that is not the file\'s', { sha256: 'ab'.repeat(32) }, /is not the one the manifest names: its SHA-256 is 84b04e6b/],
    ['a manifest that is not JSON', '{"product": "x",', /The manifest is not valid: it is not JSON/],
    ['a manifest without the firmware', { firmware: undefined }, /The manifest is not valid: it has no "firmware"/],
    ['an unknown key', { url: 'x' }, /The manifest is not valid: it has the unknown key "url"/],
    ['a SHA-256 of the wrong length', { sha256: 'abc' }, /"sha256" is not 64 hexadecimal digits/],
    ['firmware that is not there', { firmware: 'missing.hex' }, /The firmware could not be fetched: the server answered 404/],
    ['firmware on another site', { firmware: 'http://127.0.0.2:9/sample.hex' }, /names firmware on another site/],
  ];
  for (const [what, edit, words] of refusals) {
    test('refused, nothing sent: ' + what, async (t) => {
      const server = await serve(t, [siteDir(), makerFolder(edit)]);
      const page = await openUpdate(t, 'http://localhost:' + server.port + '/update.html');
      await page.locator('vellix-update .notice.bad').waitFor();
      assert.match(await page.locator('vellix-update .notice.bad').innerText(), words);
      assert.match(await page.locator('vellix-update .notice.bad').innerText(), /Nothing was (fetched or )?sent/);
      assert.ok(await page.locator('vellix-update button.update-button').isDisabled());
      const d = await device(page);
      assert.equal(d.reports, 0);
      assert.equal(d.requests.length, 0);
    });
  }

  // Each way of stopping ends the update between two exchanges.
  const stops = [
    ['its Stop button', (page) => page.locator('vellix-update button.update-stop').click()],
    ['Escape', (page) => page.keyboard.press('Escape')],
  ];
  for (const [how, press] of stops) {
    test('stopped by ' + how + ': nothing claimed or started, the device told to be flashed again, result "stopped"', async (t) => {
      const server = await serve(t, [siteDir(), makerFolder({})]);
      const page = await openUpdate(t, 'http://localhost:' + server.port + '/update.html', { replyMs: 5 });
      await page.locator('vellix-update[data-ready="true"]').waitFor();
      const done = page.evaluate(() => new Promise((resolve) => document.querySelector('vellix-update')
        .addEventListener('vellix-done', (e) => resolve(e.detail), { once: true })));
      await page.getByRole('button', { name: 'Update Vellix sample board to 2.4' }).click();
      await page.waitForFunction(() => document.querySelector('vellix-update progress').value >= 20);
      await press(page);
      const report = await done;
      assert.deepEqual([report.ok, report.started, report.stop, report.result, report.cause],
        [false, false, 'cancelled', 'stopped', 'stopped']);
      assert.equal(await page.locator('vellix-update').getAttribute('data-result'), 'stopped');
      const text = await page.locator('vellix-update .notice').innerText();
      assert.match(text, /The flash was stopped/);
      assert.match(text, /erased and partly written.*flash it again before starting the application/s);
      assert.doesNotMatch(text, /was updated|now runs/);
      // Let any late report show before counting.
      await page.waitForTimeout(100);
      const d = await device(page);
      assert.ok(report.acknowledged > 0 && report.acknowledged < 422, String(report.acknowledged));
      assert.equal(d.reports, 1 + report.acknowledged, 'the erase and the acknowledged records, nothing more');
      assert.ok(d.log.commands.every((c) => c.accepted));
      assert.ok(!d.log.jumped, 'the device stays in its bootloader');
      assert.ok(await page.locator('vellix-update button.update-stop').isHidden());
      assert.ok(await page.locator('vellix-update button.update-button').isEnabled(), 'offered again');
    });
  }

  // The module's one table gives the flasher's own words: each result is a
  // board's result and each cause a --json cause, as docs/json.md has them.
  test('the result words are the flasher\'s', async (t) => {
    const server = await serve(t, [siteDir(), makerFolder({})]);
    const page = await openUpdate(t, 'http://localhost:' + server.port + '/update.html');
    const outcomes = await page.evaluate(() => VellixWeb.OUTCOMES);
    const doc = fs.readFileSync(path.join(root, 'docs', 'json.md'), 'utf8');
    const results = doc.match(/^\| `result` \| string \| (.*) \|$/m)[1].match(/`[^`]+`/g).map((w) => w.slice(1, -1));
    const causes = [...doc.matchAll(/^\| `([a-z_]+)` \| (\d+|128\+N)/gm)].map((m) => m[1]);
    assert.deepEqual(Object.keys(outcomes).sort(), ['busy', 'cancelled', 'done', 'gone', 'refused', 'started', 'timeout', 'transfer']);
    for (const [stop, { result, cause }] of Object.entries(outcomes)) {
      assert.ok(results.includes(result), stop + ': ' + result + ' is one of ' + results.join(', '));
      assert.ok(cause === null ? result === 'passed' : causes.includes(cause), stop + ': ' + cause + ' is one of ' + causes.join(', '));
    }
  });

  test('a manifest from another site via ?manifest= is refused and not even fetched', async (t) => {
    const other = await serve(t, [makerFolder({})]);
    const server = await serve(t, [siteDir()]);
    const page = await openUpdate(t, 'http://localhost:' + server.port + '/update.html?manifest=' +
      encodeURIComponent('http://127.0.0.1:' + other.port + '/manifest.json'));
    await page.locator('vellix-update .notice.bad').waitFor();
    assert.match(await page.locator('vellix-update').innerText(),
      /takes a manifest only from its own site \(http:\/\/localhost:\d+\)/);
    assert.deepEqual(other.asked, []);
    assert.equal((await device(page)).reports, 0);
  });

  test('?manifest= names another manifest of the page\'s own site', async (t) => {
    const dir = makerFolder({ version: '2.5' });
    fs.mkdirSync(path.join(dir, 'beta'));
    fs.renameSync(path.join(dir, 'manifest.json'), path.join(dir, 'beta', 'manifest.json'));
    fs.copyFileSync(sampleHex, path.join(dir, 'beta', 'sample.hex'));
    const server = await serve(t, [siteDir(), dir]);
    const page = await openUpdate(t, 'http://localhost:' + server.port + '/update.html?manifest=beta/manifest.json');
    await page.locator('vellix-update[data-ready="true"]').waitFor();
    assert.match(await page.locator('h2').innerText(), /to 2\.5$/);
    assert.ok(server.asked.includes('beta/sample.hex'), 'the firmware is resolved against the manifest: ' + server.asked.join(', '));
  });
});

// The tarball as a maker gets it: installed into a scratch project with no
// network, the package's example page served beside a manifest.
function findTarball() {
  if (process.env.VELLIX_WEB_NPM) return process.env.VELLIX_WEB_NPM;
  const dir = path.join(root, 'build', 'packages');
  const tgz = fs.existsSync(dir) ? fs.readdirSync(dir).filter((f) => /^vellix-web-flasher-.*\.tgz$/.test(f)) : [];
  assert.equal(tgz.length, 1, 'one vellix-web-flasher tarball in ' + dir + ' (build it with web/build.sh)');
  return path.join(dir, tgz[0]);
}

describe('the npm package in a maker\'s project', () => {
  let project;
  before(() => {
    project = fs.mkdtempSync(path.join(work, 'scratch project, ü '));
    fs.writeFileSync(path.join(project, 'package.json'), JSON.stringify({ name: 'my-board-update', private: true }));
    const cache = path.join(project, '.npm-cache');
    execFileSync('npm', ['install', findTarball(), '--offline', '--no-audit', '--no-fund', '--loglevel=error',
      '--cache', cache], { cwd: project, stdio: ['ignore', 'ignore', 'inherit'] });
    fs.copyFileSync(path.join(project, 'node_modules', 'vellix-web-flasher', 'example', 'index.html'),
      path.join(project, 'index.html'));
  });
  const installed = () => path.join(project, 'node_modules', 'vellix-web-flasher');

  test('the package holds the module, its declarations and the example, under its license', () => {
    const pkg = JSON.parse(fs.readFileSync(path.join(installed(), 'package.json'), 'utf8'));
    assert.equal(pkg.license, 'Apache-2.0');
    const top = fs.readFileSync(path.join(root, 'CMakeLists.txt'), 'utf8').match(/project\(Vellix VERSION ([0-9.]+)/)[1];
    assert.equal(pkg.version, top);
    for (const f of [pkg.exports['.'].default, pkg.types, 'example/index.html', 'LICENSE'])
      assert.ok(fs.existsSync(path.join(installed(), f)), f);
    const types = fs.readFileSync(path.join(installed(), pkg.types), 'utf8');
    for (const name of ['loadEngine', 'checkFile', 'readManifest', 'fetchFirmware', 'flash', 'update', 'start'])
      assert.match(types, new RegExp('export function ' + name + '\\('), name + ' is declared');
  });

  const manifests = [
    ['flashes the sample from a manifest', {}, true],
    ['a manifest whose SHA-256 is wrong sends nothing', { sha256: '00'.repeat(32) }, false],
  ];
  for (const [what, edit, good] of manifests) {
    test('the example page: ' + what, async (t) => {
      const server = await serve(t, [makerFolder(edit), project]);
      const page = await openUpdate(t, 'http://localhost:' + server.port + '/index.html');
      if (good) {
        await page.locator('vellix-update[data-ready="true"]').waitFor();
        await page.getByRole('button', { name: 'Update Vellix sample board to 2.4' }).click();
        await page.getByText('Vellix sample board was updated to 2.4').waitFor({ timeout: 60000 });
        const d = await device(page);
        assert.ok(d.log.jumped, 'the device got the jump');
        assert.equal(d.reports, 1 + 422 + 1 + 1);
        const flash = Buffer.from(await page.evaluate(() => window.__simHid.flash(0xf000, 0x40000 - 0xf000)), 'hex');
        const image = objcopyImage(sampleHex);
        assert.ok(flash.subarray(0, image.length).equals(image), 'the device holds objcopy\'s reading of the sample');
      } else {
        await page.locator('vellix-update .notice.bad').waitFor();
        assert.match(await page.locator('vellix-update').innerText(), /is not the one the manifest names/);
        assert.equal((await device(page)).reports, 0);
      }
    });
  }

  test('the module\'s API from a maker\'s own script: refuses another site\'s manifest, checks a file', async (t) => {
    const server = await serve(t, [project]);
    const page = await openUpdate(t, 'http://localhost:' + server.port + '/index.html');
    const got = await page.evaluate(async (hex) => {
      const m = await import('/node_modules/vellix-web-flasher/vellix-web.mjs');
      let refused = null;
      try { m.manifestUrl('http://127.0.0.1:1/manifest.json', location.href); } catch (e) { refused = e.kind; }
      const engine = await m.loadEngine();
      const info = m.checkFile(engine, new TextEncoder().encode(hex), 'sample.hex');
      let broken = null;
      try { m.checkFile(engine, new TextEncoder().encode(':00000001FE\n'), 'x.hex'); } catch (e) { broken = e.message; }
      return { refused, records: info.records, broken, element: !!customElements.get('vellix-update') };
    }, fs.readFileSync(sampleHex, 'utf8'));
    assert.deepEqual(got.refused, 'origin');
    assert.equal(got.records, 422);
    assert.ok(got.element);
    assert.match(got.broken, /x\.hex|no data/i);
  });
});
