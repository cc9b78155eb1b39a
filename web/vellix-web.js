// What every page that flashes shares: the one-tab lock, the words for how a
// flash ended, a maker's manifest and its firmware (fetched, checked against
// its SHA-256 and by the engine before anything is sent), and the whole
// update (flash, then start). The developers' page (app.js), the update page
// and the <vellix-update> element use it; the npm package is this file with
// the engine and the driver in one module.
var VellixWeb = (function () {
  'use strict';

  // A manifest is a few lines; anything larger is not one.
  const MANIFEST_MAX_BYTES = 16 * 1024;
  const MANIFEST_KEYS = { product: 200, version: 100, firmware: 2000, sha256: 64, notes: 4000 };
  const REQUIRED = ['product', 'version', 'firmware', 'sha256'];

  // A failure the user is told about: what happened, and what to do.
  class UpdateError extends Error {
    constructor(kind, message, advice) {
      super(message);
      this.name = 'UpdateError';
      this.kind = kind;      // 'manifest', 'fetch', 'sha256', 'file', 'origin'
      this.advice = advice;
    }
  }

  const errorText = VellixHid.errorText;

  // One tab at a time may talk to a device: the lock is the page's origin's,
  // named by the device. Runs fn while holding it; false when another tab has it.
  async function withDevice(device, fn) {
    if (!navigator.locks) {
      await fn();
      return true;
    }
    const name = 'vellix ' + device.vendorId.toString(16) + ':' + device.productId.toString(16) + ' ' +
      (device.productName || '');
    return navigator.locks.request(name, { ifAvailable: true }, async (lock) => {
      if (!lock) return false;
      await fn();
      return true;
    });
  }

  // How a flash ended in the flasher's words, the one table every page and
  // the module use: result as `vellix flash --all` and `station` give each
  // board, cause as --json names it (null for a flash that passed). Keyed by
  // the report's stop; 'started' is a flash whose start request failed.
  const OUTCOMES = Object.freeze({
    done: Object.freeze({ result: 'passed', cause: null }),
    refused: Object.freeze({ result: 'refused', cause: 'refused' }),
    timeout: Object.freeze({ result: 'failed', cause: 'no_reply' }),
    transfer: Object.freeze({ result: 'failed', cause: 'transfer_failed' }),
    started: Object.freeze({ result: 'failed', cause: 'transfer_failed' }),
    gone: Object.freeze({ result: 'vanished', cause: 'unplugged' }),
    cancelled: Object.freeze({ result: 'stopped', cause: 'stopped' }),
    busy: Object.freeze({ result: 'not accessible', cause: 'not_accessible' }),
  });

  // A refusal before anything was sent, as the flasher names its input's:
  // the cause by the UpdateError's kind (no board result: no flash began).
  const REFUSAL_CAUSES = Object.freeze({ sha256: 'sha256_mismatch', file: 'file', manifest: 'file', fetch: 'file', origin: 'file' });

  // The report with its result and cause set from the table.
  function withOutcome(report) {
    const key = report.ok && report.started === false ? 'started' : report.stop;
    return Object.assign(report, OUTCOMES[key] || OUTCOMES.transfer);
  }

  function stepName(step, failedRecord, recordLabel) {
    if (step === 'erase') return 'erase';
    if (step === 'version') return 'version request';
    if (step === 'jump') return 'start';
    return failedRecord !== undefined && failedRecord !== null ? recordLabel(failedRecord) : 'flash';
  }

  // A failed flash in the user's words: { title, advice }. recordLabel names
  // a planned record by its index.
  function failureWords(report, recordLabel) {
    switch (report.stop) {
      case 'refused':
        return report.step === 'erase'
          ? { title: 'The device refused the erase',
            advice: 'Nothing was flashed. Restart the device in its bootloader and try again.' }
          : { title: 'The device refused ' + recordLabel(report.failedRecord),
            advice: 'The device answered that it will not take this record. Is the file made for this device? ' +
              'Its addresses may lie outside the device\'s flash. The flash is incomplete: flash a suitable file.' };
      case 'gone':
        return { title: 'The device disconnected during the ' +
          (report.step === 'record' ? 'flash' : stepName(report.step, null, recordLabel)),
        advice: (report.failedRecord !== null && report.failedRecord !== undefined ? 'It went while ' +
          recordLabel(report.failedRecord) + ' was on its way; whether that record was written is unknown. ' : '') +
          'The flash is incomplete. Plug the device in again with its bootloader running, connect, and flash again.' };
      case 'timeout':
        return { title: 'The device did not answer the ' + stepName(report.step, report.failedRecord, recordLabel),
          advice: 'The flash stopped, since a late answer could be taken for the next one\'s. ' +
            'Unplug the device, start its bootloader again, connect and flash again.' };
      case 'cancelled':
        return { title: 'The flash was stopped',
          advice: report.erased
            ? 'The device is now erased and partly written, and a page opened later cannot tell: flash it again ' +
              'before starting the application.'
            : 'The device may have erased its flash: flash it again before starting the application.' };
      default:
        return { title: 'The ' + stepName(report.step, report.failedRecord, recordLabel) + ' failed',
          advice: 'The browser said: ' + (report.detail || 'the report could not be sent') +
            '. The flash is incomplete: connect again and flash again.' };
    }
  }

  // --- the manifest ------------------------------------------------------

  // The manifest's URL: the page's own origin only, so that nobody can put
  // a manifest of their own behind a maker's page.
  function manifestUrl(asked, base) {
    const page = new URL(base);
    let url;
    try {
      url = new URL(asked || 'manifest.json', page);
    } catch (err) {
      throw new UpdateError('origin', 'The manifest\'s address is not a URL', 'Check the link you followed.');
    }
    if (url.origin !== page.origin || page.origin === 'null')
      throw new UpdateError('origin', 'This page takes a manifest only from its own site (' + page.origin + ')',
        'The link names a manifest at ' + url.origin + '. Nothing was fetched or sent. Use the maker\'s own link.');
    return url;
  }

  async function fetchBytes(url, limit, what) {
    let response;
    try {
      response = await fetch(url, { credentials: 'same-origin', cache: 'no-cache' });
    } catch (err) {
      throw new UpdateError('fetch', 'The ' + what + ' could not be fetched: ' + errorText(err),
        'Check the connection and reload the page. Nothing was sent to the device.');
    }
    if (!response.ok)
      throw new UpdateError('fetch', 'The ' + what + ' could not be fetched: the server answered ' + response.status +
        (response.statusText ? ' ' + response.statusText : ''), 'Reload the page later, or tell the maker. ' +
        'Nothing was sent to the device.');
    if (new URL(response.url || url).origin !== new URL(url).origin)
      throw new UpdateError('origin', 'The ' + what + ' was redirected to another site',
        'Nothing was sent to the device. Tell the maker.');
    const length = Number(response.headers.get('content-length'));
    const tooLarge = () => new UpdateError(what === 'manifest' ? 'manifest' : 'file',
      'The ' + what + ' is larger than ' + limit + ' bytes', 'Is it the right file? Nothing was sent to the device.');
    if (length > limit) throw tooLarge();
    const bytes = new Uint8Array(await response.arrayBuffer());
    if (bytes.length > limit) throw tooLarge();
    return bytes;
  }

  // Checks a manifest's text: the fixed keys, each bounded; the firmware's
  // URL resolved against the manifest's.
  function parseManifest(text, url) {
    const bad = (why) => new UpdateError('manifest', 'The manifest is not valid: ' + why,
      'Nothing was sent to the device. Tell the maker.');
    let m;
    try {
      m = JSON.parse(text);
    } catch (err) {
      throw bad('it is not JSON (' + errorText(err) + ')');
    }
    if (!m || typeof m !== 'object' || Array.isArray(m)) throw bad('it is not a JSON object');
    for (const key of Object.keys(m)) {
      if (!(key in MANIFEST_KEYS)) throw bad('it has the unknown key "' + key.slice(0, 40) + '"');
      if (typeof m[key] !== 'string') throw bad('"' + key + '" is not a string');
      if (m[key].length > MANIFEST_KEYS[key]) throw bad('"' + key + '" is longer than ' + MANIFEST_KEYS[key] + ' characters');
    }
    for (const key of REQUIRED) if (!m[key]) throw bad('it has no "' + key + '"');
    if (!/^[0-9a-fA-F]{64}$/.test(m.sha256)) throw bad('"sha256" is not 64 hexadecimal digits');
    let firmware;
    try {
      firmware = new URL(m.firmware, url);
    } catch (err) {
      throw bad('"firmware" is not a URL');
    }
    if (firmware.origin !== new URL(url).origin)
      throw new UpdateError('origin', 'The manifest names firmware on another site (' + firmware.origin + ')',
        'Nothing was fetched or sent. Tell the maker.');
    return { product: m.product, version: m.version, firmware: firmware.href, sha256: m.sha256.toLowerCase(),
      notes: m.notes || '', url: String(url) };
  }

  async function readManifest(url) {
    const bytes = await fetchBytes(url, MANIFEST_MAX_BYTES, 'manifest');
    let text;
    try {
      text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
    } catch (err) {
      throw new UpdateError('manifest', 'The manifest is not valid: it is not UTF-8 text',
        'Nothing was sent to the device. Tell the maker.');
    }
    return parseManifest(text, url);
  }

  async function sha256Hex(bytes) {
    const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
    return Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');
  }

  // The engine's whole check of a file: its info when it can be flashed.
  function checkFile(engine, bytes, name) {
    const info = engine.load(bytes, name);
    if (info.refusal) throw new UpdateError('file', info.refusal, 'Nothing was sent to the device. Tell the maker.');
    if (!info.ok) {
      const first = info.errors[0];
      throw new UpdateError('file', name + ' is not a valid Intel HEX file: ' + info.errorCount +
        (info.errorCount === 1 ? ' error' : ' errors') + (first ? ' (line ' + first.line + ': ' + first.reason + ')' : ''),
        'Nothing was sent to the device. Tell the maker.');
    }
    return info;
  }

  // The manifest's firmware, fetched and checked whole: its SHA-256 first,
  // then the engine's check, which leaves it loaded for the flash.
  async function fetchFirmware(engine, manifest) {
    const url = new URL(manifest.firmware);
    const name = decodeURIComponent(url.pathname.split('/').pop() || 'firmware.hex');
    const bytes = await fetchBytes(url, engine.maxFileBytes, 'firmware');
    const sha256 = await sha256Hex(bytes);
    if (sha256 !== manifest.sha256)
      throw new UpdateError('sha256', 'The firmware ' + name + ' is not the one the manifest names: its SHA-256 is ' +
        sha256 + ', the manifest says ' + manifest.sha256,
        'Nothing was sent to the device. The file may be damaged or replaced: reload the page, or tell the maker.');
    const info = checkFile(engine, bytes, name);
    return { name, size: bytes.length, sha256, info };
  }

  // Erase, flash, and on success start the application. The report has how
  // the flash stopped in stop ('done', 'refused', 'gone', 'timeout',
  // 'cancelled', 'transfer', or 'busy' when another tab holds the device),
  // started, and the flasher's result and cause for it (OUTCOMES).
  async function update(engine, device, options) {
    let report = null;
    const got = await withDevice(device, async () => {
      try {
        if (!device.opened) await device.open();
        report = await VellixHid.flash(engine, device, options || {});
      } catch (err) {
        report = { ok: false, stop: 'transfer', step: 'record', acknowledged: 0, dataBytes: 0, detail: errorText(err) };
      }
      report.started = false;
      if (report.ok) {
        const started = await VellixHid.start(engine, device);
        report.started = started.ok;
        if (!started.ok) report.startDetail = started.detail;
      }
    });
    if (!got) return withOutcome({ ok: false, stop: 'busy', acknowledged: 0, dataBytes: 0, started: false });
    return withOutcome(report);
  }

  return { UpdateError, MANIFEST_MAX_BYTES, OUTCOMES, REFUSAL_CAUSES, withOutcome, errorText, withDevice, stepName, failureWords, manifestUrl,
    parseManifest, readManifest, sha256Hex, checkFile, fetchFirmware, update };
})();
