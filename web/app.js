// The page: file choice and check, device choice, flash, summary, start.
// Everything about the file and the device's protocol is the engine's
// (vellix-engine.js, driven by hid_driver.js); this script only shows it.
(function () {
  'use strict';

  const $ = (id) => document.getElementById(id);
  const ui = {
    support: $('support'), drop: $('drop'), file: $('file'), fileStatus: $('file-status'),
    connect: $('connect'), deviceStatus: $('device-status'),
    flash: $('flash'), stop: $('stop'), progressArea: $('progress-area'), progress: $('progress'),
    progressLabel: $('progress-label'), progressText: $('progress-text'), outcome: $('outcome'), run: $('run'),
    announce: $('announce'), udevRule: $('udev-rule'), log: $('log'), copyLog: $('copy-log'), saveLog: $('save-log'),
    saveReport: $('save-report'), logStatus: $('log-status'),
  };

  const state = {
    engine: null,     // VellixHid.Engine once the WebAssembly is running
    file: null,       // { name, info } of a file that passed the check
    device: null,     // the opened HIDDevice
    busy: false,      // a flash or a start is running
    stopper: null,    // AbortController of the running flash
    lastReport: null,
    lastProgress: null,
    choice: 0,        // counts the files chosen: only the last one's read is taken
    announced: 0,     // the tenth of the flash last announced
    log: [],          // lines of the log, each with its time
  };
  const hid = 'hid' in navigator ? navigator.hid : null;

  // --- formatting ------------------------------------------------------
  const number = (n) => Number(n).toLocaleString('en-US');
  function bytesText(n) {
    if (n < 1024) return number(n) + ' bytes';
    if (n < 1024 * 1024) return (n / 1024).toFixed(1) + ' KiB (' + number(n) + ' bytes)';
    return (n / 1024 / 1024).toFixed(2) + ' MiB (' + number(n) + ' bytes)';
  }
  function rateText(bytesPerSecond) {
    if (!isFinite(bytesPerSecond) || bytesPerSecond <= 0) return '–';
    if (bytesPerSecond < 1024) return Math.round(bytesPerSecond) + ' B/s';
    return (bytesPerSecond / 1024).toFixed(1) + ' KiB/s';
  }
  function durationText(ms) {
    if (!isFinite(ms)) return '–';
    const s = ms / 1000;
    if (s < 10) return s.toFixed(1) + ' s';
    if (s < 60) return Math.round(s) + ' s';
    const m = Math.floor(s / 60);
    return m + ' min ' + Math.round(s - m * 60) + ' s';
  }
  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (k === 'class') node.className = v;
      else node.setAttribute(k, v);
    }
    for (const c of children) if (c !== null && c !== undefined) node.append(c);
    return node;
  }
  function notice(kind, title, ...body) {
    return el('div', { class: 'notice ' + kind, role: kind === 'bad' ? 'alert' : 'status' },
      el('strong', { class: 'title' }, title), ...body);
  }
  // A result that takes focus: the focus announces it, once.
  function result(kind, title, ...body) {
    return el('div', { class: 'notice ' + kind }, el('strong', { class: 'title' }, title), ...body);
  }

  // --- the log ------------------------------------------------------------
  function logLine(text) {
    const line = new Date().toISOString() + '  ' + text;
    state.log.push(line);
    ui.log.textContent = state.log.join('\n');
  }
  function logText() {
    return state.log.join('\n') + '\n';
  }
  function save(name, type, text) {
    const url = URL.createObjectURL(new Blob([text], { type }));
    const a = el('a', { href: url, download: name });
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
  }
  function facts(rows) {
    const dl = el('dl', { class: 'facts' });
    for (const [k, v] of rows) dl.append(el('dt', {}, k), el('dd', {}, v));
    return dl;
  }
  function show(target, ...nodes) {
    target.replaceChildren(...nodes);
  }

  // --- what may be done now ---------------------------------------------
  function refresh() {
    const haveFile = !!state.file;
    ui.connect.disabled = !hid || state.busy;
    ui.connect.textContent = state.device ? 'Connect another…' : 'Connect…';
    ui.flash.disabled = !haveFile || !state.device || state.busy;
    ui.file.disabled = state.busy;
    ui.stop.hidden = !state.stopper || state.stopper.signal.aborted;
    ui.saveReport.disabled = !state.lastReport;
  }

  // --- no WebHID --------------------------------------------------------
  function showSupport() {
    if (hid) return;
    const p = [];
    if (!window.isSecureContext) {
      p.push(el('p', {}, 'This page was not opened as a secure page, and browsers offer WebHID only to those. ' +
        'Open it as a file (file://), from https://, or from http://localhost.'));
    } else {
      p.push(el('p', {}, 'This browser cannot talk to USB HID devices: it has no WebHID. ' +
        'WebHID is in the desktop versions of Chromium-based browsers (version 89 or later): Google Chrome, ' +
        'Microsoft Edge, Opera, Vivaldi and Chromium itself, on Windows, macOS, Linux and ChromeOS. ' +
        'Firefox and Safari do not have it, nor do browsers on Android or iOS.'));
    }
    p.push(el('p', {}, 'You can still check a HEX file here. To flash without such a browser, use the vellix command-line flasher.'));
    show(ui.support, el('strong', { class: 'title' }, 'This browser cannot flash the device'), ...p);
    ui.support.hidden = false;
  }

  // --- the file ---------------------------------------------------------
  async function takeFile(file) {
    const choice = ++state.choice;
    state.file = null;
    clearOutcome();
    refresh();
    if (!state.engine) {
      show(ui.fileStatus, notice('bad', 'The flasher did not start', el('p', {}, 'Reload the page.')));
      return;
    }
    const limit = state.engine.maxFileBytes;
    if (file.size > limit) {
      show(ui.fileStatus, notice('bad', file.name + ' is too large',
        el('p', {}, 'It holds ' + bytesText(file.size) + '; a HEX file for this device is at most ' +
          bytesText(limit) + '. Is it the right file? Nothing was sent to the device.')));
      ui.fileStatus.focus();
      return;
    }
    let bytes;
    try {
      bytes = new Uint8Array(await file.arrayBuffer());
    } catch (err) {
      if (choice !== state.choice) return;
      show(ui.fileStatus, notice('bad', file.name + ' could not be read',
        el('p', {}, String(err && err.message || err) + '. Choose it again.')));
      return;
    }
    // A file chosen since: its read, not this one's, is shown and flashed.
    if (choice !== state.choice) return;
    const info = state.engine.load(bytes, file.name);
    const hints = info.hints.map((h) => el('p', {}, h.charAt(0).toUpperCase() + h.slice(1) + '.'));
    if (info.refusal) {
      logLine('file ' + file.name + ' (' + number(file.size) + ' bytes) refused: ' + info.refusal);
      show(ui.fileStatus, notice('bad', info.refusal, ...hints,
        el('p', {}, 'Nothing was sent to the device. Choose another file.')));
      refresh();
      return;
    }
    if (!info.ok) {
      logLine('file ' + file.name + ' (' + number(file.size) + ' bytes): ' + info.errorCount + ' errors');
      const list = el('ol', { class: 'errors', 'aria-label': 'Errors in ' + file.name });
      for (const e of info.errors)
        list.append(el('li', {}, el('span', { class: 'line' }, 'line ' + e.line), e.reason));
      const more = info.errorCount > info.errors.length
        ? el('p', {}, '… and ' + number(info.errorCount - info.errors.length) + ' more.') : null;
      show(ui.fileStatus, notice('bad',
        file.name + ' is not a valid Intel HEX file: ' + number(info.errorCount) +
          (info.errorCount === 1 ? ' error' : ' errors'),
        list, more, ...hints, el('p', {}, 'Nothing was sent to the device. Correct the file, or choose another.')));
      refresh();
      return;
    }
    state.file = { name: file.name, size: file.size, info };
    logLine('file ' + file.name + ': ' + number(file.size) + ' bytes, ' + number(info.records) + ' records, ' +
      number(info.dataBytes) + ' data bytes, CRC-32 ' + info.crc32);
    const runs = info.runs.map((r) => r.first + '–' + r.last).join(', ');
    const rows = [
      ['Records', number(info.fileRecords) + ' in the file' +
        (info.records !== info.fileRecords ? ', ' + number(info.records) + ' to send' : '')],
      ['Data', bytesText(info.dataBytes)],
      ['Addresses', runs || 'none (no data records)'],
      ['CRC-32', el('span', { class: 'mono' }, info.crc32)],
    ];
    const notes = [];
    if (info.splits.length) {
      const lines = info.splits.slice(0, 5).map((s) => s.line).join(', ');
      notes.push(el('p', {}, number(info.splits.length) + (info.splits.length === 1 ? ' record is' : ' records are') +
        ' sent in parts, since each must fit one frame and one 64 KiB window (line ' + lines +
        (info.splits.length > 5 ? ', …' : '') + ').'));
    }
    show(ui.fileStatus, notice('good', file.name + ' is ready to flash', facts(rows), ...notes));
    refresh();
  }

  ui.file.addEventListener('change', () => {
    if (ui.file.files && ui.file.files[0]) takeFile(ui.file.files[0]);
  });
  // Dropping works on the whole box; a drop elsewhere must not open the file in the tab.
  for (const type of ['dragenter', 'dragover']) {
    ui.drop.addEventListener(type, (e) => {
      e.preventDefault();
      if (!state.busy) ui.drop.classList.add('over');
    });
  }
  ui.drop.addEventListener('dragleave', () => ui.drop.classList.remove('over'));
  ui.drop.addEventListener('drop', (e) => {
    e.preventDefault();
    ui.drop.classList.remove('over');
    if (state.busy) return;
    const f = e.dataTransfer && e.dataTransfer.files && e.dataTransfer.files[0];
    if (f) takeFile(f);
  });
  window.addEventListener('dragover', (e) => e.preventDefault());
  window.addEventListener('drop', (e) => e.preventDefault());

  // --- the device -------------------------------------------------------
  function deviceName(d) {
    return (d.productName || 'Bootloader') + ' (04D8:003C)';
  }

  async function openDevice(device) {
    try {
      if (!device.opened) await device.open();
    } catch (err) {
      const linux = /Linux/.test(navigator.userAgent) && !/Android|CrOS/.test(navigator.userAgent);
      show(ui.deviceStatus, notice('bad', 'The browser could not open ' + deviceName(device),
        el('p', {}, 'It said: ' + errorText(err) + '.'),
        el('p', {}, 'Close any other program that uses the device (another tab, the vellix flasher), then connect again.'),
        el('p', { class: linux ? '' : 'hint' }, 'On Linux, the browser may open the device only with the udev rule ' +
          'installed, since a user may not open a HID device node without it. The rule is the file 70-vellix.rules ' +
          'beside this page, and its one line:'),
        el('pre', {}, el('code', {}, ui.udevRule.content.textContent.trim())),
        el('p', {}, 'Install it once from the page\'s folder, then unplug and replug the device:'),
        el('pre', {}, el('code', {}, 'sudo install -m 0644 70-vellix.rules /etc/udev/rules.d/\n' +
          'sudo udevadm control --reload-rules && sudo udevadm trigger --subsystem-match=hidraw'))));
      return false;
    }
    state.device = device;
    logLine('device ' + deviceName(device) + ' connected');
    show(ui.deviceStatus, notice('good', 'Connected: ' + deviceName(device)));
    refresh();
    return true;
  }

  // The browser's words, without a closing full stop: the page adds its own.
  const errorText = VellixWeb.errorText;

  ui.connect.addEventListener('click', async () => {
    clearOutcome();
    let chosen;
    try {
      chosen = await hid.requestDevice({ filters: VellixHid.FILTERS });
    } catch (err) {
      show(ui.deviceStatus, notice('bad', 'The browser did not let this page ask for a device',
        el('p', {}, 'It said: ' + errorText(err) + '.'),
        el('p', {}, 'WebHID may be turned off by a policy of this browser or of its administrator.')));
      return;
    }
    if (!chosen || chosen.length === 0) {
      show(ui.deviceStatus, notice('warn', 'No device was chosen',
        el('p', {}, 'This page may use a device only once you pick it in the browser\'s list and press Connect. ' +
          'If the list was empty: is the device plugged in and running its bootloader?'),
        el('p', {}, 'On Linux, the browser lists the device only when this user may open it: install the udev rule ' +
          '(udev/70-vellix.rules, see the Vellix README) and replug the device.')));
      return;
    }
    if (state.device && state.device !== chosen[0]) await state.device.close().catch(() => {});
    await openDevice(chosen[0]);
  });

  if (hid) {
    // A device this page was granted, plugged in again.
    hid.addEventListener('connect', (e) => {
      const d = e.device;
      if (!state.device && !state.busy && d.vendorId === VellixHid.VENDOR_ID && d.productId === VellixHid.PRODUCT_ID)
        openDevice(d);
    });
    hid.addEventListener('disconnect', (e) => {
      if (e.device !== state.device) return;
      state.device = null;
      if (!state.busy) show(ui.deviceStatus, notice('warn', 'The device was unplugged',
        el('p', {}, 'Plug it in again, with its bootloader running, and connect.')));
      refresh();
    });
  }

  // A device this page may already use (an earlier grant, or a policy of
  // the browser's administrator) needs no chooser.
  async function adoptGranted() {
    if (!hid) return;
    let granted = [];
    try {
      granted = (await hid.getDevices()).filter((d) => d.vendorId === VellixHid.VENDOR_ID && d.productId === VellixHid.PRODUCT_ID);
    } catch (err) {
      return;
    }
    if (granted.length === 1 && !state.device) await openDevice(granted[0]);
  }

  // --- flashing ---------------------------------------------------------
  function clearOutcome() {
    show(ui.outcome);
    ui.run.hidden = true;
  }

  const withDevice = VellixWeb.withDevice;
  function showBusy(device) {
    logLine('device busy in another tab; nothing sent');
    show(ui.outcome, result('bad', 'The device is busy in another tab',
      el('p', {}, 'Another tab of this page is using ' + deviceName(device) + '. Nothing was sent. ' +
        'Let that tab finish, or close it, then try again here.')));
    ui.outcome.focus();
  }

  function showProgress(p) {
    state.lastProgress = p;
    const percent = p.totalBytes > 0 ? Math.floor((100 * p.dataBytes) / p.totalBytes)
      : Math.floor((100 * p.records) / Math.max(1, p.totalRecords));
    ui.progress.value = percent;
    ui.progress.setAttribute('aria-valuetext', percent + ' percent');
    if (p.phase !== state.loggedPhase && !p.stopped) {
      state.loggedPhase = p.phase;
      if (p.phase) logLine(p.phase === 'erase' ? 'erase sent' : p.phase === 'record' ? 'erase acknowledged; records sent'
        : p.phase === 'version' ? 'every record acknowledged; version requested' : p.phase);
    }
    // Announced at a calm rate: every tenth.
    const tenth = Math.floor(percent / 10);
    if (p.phase === 'record' && tenth > state.announced && !p.stopped) {
      state.announced = tenth;
      ui.announce.textContent = 'Flashed ' + tenth * 10 + ' percent';
    }
    if (p.stopping && !p.stopped) {
      ui.progressLabel.textContent = 'Stopping…';
      ui.progressText.textContent = p.waitLeftMs === null ? 'Stopping: nothing more is sent'
        : 'Stopping: the device has up to ' + Math.ceil(p.waitLeftMs / 1000) +
          ' s left to answer; nothing more is sent';
      return;
    }
    if (p.phase === 'erase') {
      ui.progressLabel.textContent = 'Erasing the flash…';
      ui.progressText.textContent = 'Waiting for the device to erase (' + durationText(p.phaseElapsedMs) + ')';
      return;
    }
    ui.progressLabel.textContent = p.phase === 'version' ? 'Reading the version…' : 'Flashing';
    const seconds = p.recordsElapsedMs / 1000;
    const rate = seconds > 0 ? p.dataBytes / seconds : 0;
    const left = rate > 0 ? ((p.totalBytes - p.dataBytes) / rate) * 1000 : Infinity;
    const end = p.stopped ? 'stopped' : p.dataBytes >= p.totalBytes ? 'done' : durationText(left) + ' left';
    ui.progressText.textContent = percent + ' % · ' + number(p.dataBytes) + ' of ' + number(p.totalBytes) +
      ' bytes · ' + rateText(rate) + ' · ' + end;
  }

  function recordLabel(index) {
    const r = state.engine.record(index);
    if (!r) return 'record ' + number(index + 1);
    return 'record ' + number(index + 1) + ' of ' + number(state.file.info.records) + ' (line ' + r.line +
      (r.madeUp ? ', a part of it' : '') + ': ' + r.text + ')';
  }

  function lastAcknowledgedText(report) {
    if (report.lastAcknowledged === null || report.lastAcknowledged === undefined)
      return report.erased ? 'The device acknowledged the erase, but no record.' : 'The device acknowledged nothing.';
    return 'The last acknowledged record was ' + recordLabel(report.lastAcknowledged) + '.';
  }

  function showOutcome(report, name) {
    const info = state.file.info;
    // The last line stays only with figures that still hold.
    if (!report.ok && state.lastProgress && state.lastProgress.phase === 'record')
      showProgress(Object.assign({}, state.lastProgress, { stopped: true }));
    else if (!report.ok) ui.progressText.textContent = '';
    ui.progressLabel.textContent = report.ok ? 'Flashed' : 'Stopped';
    if (report.ok) {
      const v = report.version;
      show(ui.outcome, result('good', name + ' was flashed',
        facts([
          ['Records', number(report.acknowledged) + ' acknowledged'],
          ['Data', bytesText(report.dataBytes)],
          ['Time', durationText(report.elapsedMs) + ' (' + rateText(report.dataBytes / (report.elapsedMs / 1000)) + ')'],
          ['CRC-32', el('span', { class: 'mono' }, info.crc32)],
          ['Bootloader version', v || 'not reported'],
        ]),
        el('p', {}, 'The device acknowledged every record. Start the application, or flash again.')));
      ui.run.hidden = false;
    } else {
      const rows = [];
      const { title, advice } = VellixWeb.failureWords(report, recordLabel);
      rows.push(['Acknowledged', number(report.acknowledged) + ' of ' + number(info.records) + ' records, ' +
        bytesText(report.dataBytes)]);
      show(ui.outcome, result('bad', title, el('p', {}, lastAcknowledgedText(report)), facts(rows),
        el('p', {}, advice)));
    }
    logLine('outcome: ' + ui.outcome.querySelector('.title').textContent + ' (' + number(report.acknowledged) +
      ' records acknowledged, ' + number(report.dataBytes) + ' data bytes' +
      (report.version ? ', bootloader version ' + report.version : '') + '); result ' + report.result);
    ui.outcome.focus();
  }

  async function runFlash() {
    const device = state.device;
    const name = state.file.name;
    state.busy = true;
    state.stopper = new AbortController();
    clearOutcome();
    ui.progressArea.hidden = false;
    ui.progress.value = 0;
    ui.progressText.textContent = '';
    state.lastProgress = null;
    state.loggedPhase = null;
    state.announced = 0;
    ui.announce.textContent = '';
    refresh();
    // The pressed button is disabled now: focus goes where the next key is.
    ui.stop.focus();
    logLine('flash of ' + name + ' to ' + deviceName(device) + ' started');
    let report;
    try {
      report = await VellixHid.flash(state.engine, device, {
        signal: state.stopper.signal,
        onProgress: showProgress,
      });
    } catch (err) {
      report = { ok: false, stop: 'transfer', step: 'record', acknowledged: 0, dataBytes: 0, detail: errorText(err) };
    }
    state.busy = false;
    state.stopper = null;
    report.file = { name, bytes: state.file.size, crc32: state.file.info.crc32 };
    VellixWeb.withOutcome(report);
    state.lastReport = report;
    if (report.stop === 'gone') {
      state.device = null;
      show(ui.deviceStatus, notice('warn', 'The device was unplugged',
        el('p', {}, 'Plug it in again, with its bootloader running, and connect.')));
    }
    showOutcome(report, name);
    refresh();
  }

  ui.flash.addEventListener('click', async () => {
    if (!state.file || !state.device || state.busy) return;
    const device = state.device;
    if (!await withDevice(device, runFlash)) showBusy(device);
  });

  function stop() {
    if (!state.stopper || state.stopper.signal.aborted) return;
    logLine('stop pressed');
    state.stopper.abort();
    refresh();
    ui.progressArea.focus();
  }
  ui.stop.addEventListener('click', stop);
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && state.stopper) {
      e.preventDefault();
      stop();
    }
  });
  // Leaving mid-flash would leave the device half written.
  window.addEventListener('beforeunload', (e) => {
    if (!state.busy) return;
    e.preventDefault();
    e.returnValue = '';
  });

  ui.run.addEventListener('click', async () => {
    if (!state.device || state.busy) return;
    const device = state.device;
    let started;
    const got = await withDevice(device, async () => {
      state.busy = true;
      refresh();
      started = await VellixHid.start(state.engine, device);
      state.busy = false;
    });
    if (!got) return showBusy(device);
    ui.run.hidden = true;
    if (started.ok) {
      state.device = null;
      logLine('application started');
      show(ui.outcome, result('good', 'The application was started',
        el('p', {}, 'The device left its bootloader and now runs the application.')));
      show(ui.deviceStatus);
    } else {
      show(ui.outcome, result('bad', 'The start request did not reach the device',
        el('p', {}, 'The browser said: ' + (started.detail || 'the report could not be sent') + '. Connect again and start it.')));
    }
    ui.outcome.focus();
    refresh();
  });

  ui.copyLog.addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText(logText());
      show(ui.logStatus, 'The log was copied.');
    } catch (err) {
      show(ui.logStatus, 'The browser did not let the page copy: ' + errorText(err) + '. Select the log and copy it.');
    }
  });
  ui.saveLog.addEventListener('click', () => save('vellix-log.txt', 'text/plain', logText()));
  ui.saveReport.addEventListener('click', () => {
    if (state.lastReport) save('vellix-outcome.json', 'application/json', JSON.stringify(state.lastReport, null, 2) + '\n');
  });

  // --- start ------------------------------------------------------------
  showSupport();
  refresh();
  VellixHid.loadEngine().then((engine) => {
    state.engine = engine;
    document.documentElement.dataset.ready = 'true';
    return adoptGranted();
  }).catch((err) => {
    show(ui.fileStatus, notice('bad', 'The flasher did not start', el('p', {}, errorText(err))));
  }).finally(refresh);
})();
