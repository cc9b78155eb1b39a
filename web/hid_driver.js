// The WebHID driver of the engine's session machine. The engine
// (vellix-engine.js, the flasher's C++ compiled to WebAssembly) checks the
// file, plans the records, builds every frame, judges every reply and decides
// when a flash stops; this script only carries its reports over WebHID
// (sendReport with report ID 0 and 64 bytes) and hands back what the device
// answered (inputreport events), what failed, and when a wait ran out.
var VellixHid = (function () {
  'use strict';

  const VENDOR_ID = 0x04d8;
  const PRODUCT_ID = 0x003c;
  const FILTERS = [{ vendorId: VENDOR_ID, productId: PRODUCT_ID }];
  const REPORT_BYTES = 64;
  // What the machine asks for (vx_next) and the kinds of its steps.
  const SEND = 0, SEND_NO_REPLY = 1, WAIT = 2, PENDING = 3, DONE = 4;
  const STEPS = ['erase', 'record', 'version', 'jump'];
  const PROGRESS_EVERY_MS = 50;
  // How often a wait's clock is shown while nothing else happens.
  const TICK_MS = 250;

  // The engine's C functions behind one handle.
  class Engine {
    constructor(module) {
      this.m = module;
      this.h = module._vx_engine_new();
      this.maxFileBytes = module._vx_max_file_bytes();
      this.codes = { rejected: module._vx_code_write_rejected(), gone: module._vx_code_device_gone() };
    }
    json(pointer) {
      return JSON.parse(this.m.UTF8ToString(pointer));
    }
    // Reads and checks the whole file: errors by line, or what will be sent.
    load(bytes, name) {
      const nameBytes = new TextEncoder().encode(name || 'the file');
      const named = this.m._vx_name(this.h, nameBytes.length);
      if (!named) throw new Error('the file\'s name is too long');
      this.m.HEAPU8.set(nameBytes, named);
      const at = this.m._vx_input(this.h, bytes.length);
      if (!at) throw new Error('the file is larger than ' + this.maxFileBytes + ' bytes');
      this.m.HEAPU8.set(bytes, at);
      this.m._vx_load(this.h, 0);
      return this.json(this.m._vx_file_json(this.h));
    }
    // A planned record by index: its file line, text and data bytes.
    record(index) {
      return index === null || index === undefined ? null : this.json(this.m._vx_record_json(this.h, index));
    }
    report() {
      return this.json(this.m._vx_report_json(this.h));
    }
  }

  function loadEngine() {
    return createVellixEngine().then((module) => new Engine(module));
  }

  // Replies as they come, held until the machine asks for one, and the
  // device's disconnection.
  class Replies {
    constructor(device) {
      this.device = device;
      this.queue = [];
      this.gone = false;
      this.wake = null;
      this.onInput = (e) => {
        const reply = new Uint8Array(REPORT_BYTES);  // zero-filled past a short report
        const n = Math.min(REPORT_BYTES, e.data.byteLength);
        reply.set(new Uint8Array(e.data.buffer, e.data.byteOffset, n));
        this.queue.push(reply);
        if (this.wake) this.wake();
      };
      this.onDisconnect = (e) => {
        if (e.device !== device) return;
        this.gone = true;
        if (this.wake) this.wake();
      };
      device.addEventListener('inputreport', this.onInput);
      navigator.hid.addEventListener('disconnect', this.onDisconnect);
    }
    // The next reply, or 'gone', or 'timeout' after ms.
    next(ms) {
      return new Promise((resolve) => {
        let timer = 0;
        const check = () => {
          if (this.queue.length) resolve(this.queue.shift());
          else if (this.gone) resolve('gone');
          else return false;
          clearTimeout(timer);
          this.wake = null;
          return true;
        };
        if (check()) return;
        this.wake = check;
        timer = setTimeout(() => {
          this.wake = null;
          if (!check()) resolve('timeout');
        }, ms);
      });
    }
    close() {
      this.device.removeEventListener('inputreport', this.onInput);
      navigator.hid.removeEventListener('disconnect', this.onDisconnect);
    }
  }

  // The browser's words, without a closing full stop: the page adds its own.
  function errorText(err) {
    if (!err) return 'no reason given';
    const text = err && err.name && err.message ? err.name + ': ' + err.message : String((err && err.message) || err);
    return text.replace(/\.+$/, '');
  }

  // Runs the session the engine has begun until the machine is done.
  async function drive(engine, device, options) {
    const m = engine.m, h = engine.h;
    const signal = options.signal;
    const onProgress = options.onProgress || (() => {});
    const replies = new Replies(device);
    const started = performance.now();
    let recordsFrom = null;
    let phaseFrom = started;
    let lastShown = -Infinity;
    let writeError = null;
    let phase = null;
    // The reply being waited for: when its limit runs out.
    let waitEnds = null;
    const progress = (force) => {
      const now = performance.now();
      if (!force && now - lastShown < PROGRESS_EVERY_MS) return;
      lastShown = now;
      onProgress({
        phase, stopping: !!(signal && signal.aborted),
        waitLeftMs: waitEnds === null ? null : Math.max(0, waitEnds - now),
        records: m._vx_progress_records(h), totalRecords: m._vx_total_records(h),
        dataBytes: m._vx_progress_bytes(h), totalBytes: m._vx_total_bytes(h),
        elapsedMs: now - started, phaseElapsedMs: now - phaseFrom,
        recordsElapsedMs: recordsFrom === null ? 0 : now - recordsFrom,
      });
    };
    // A Stop is shown at once; the machine ends at its next quiet point.
    const cancel = () => {
      m._vx_cancel(h);
      progress(true);
    };
    if (signal) {
      if (signal.aborted) m._vx_cancel(h);
      signal.addEventListener('abort', cancel);
    }
    const ticker = setInterval(() => progress(true), TICK_MS);
    try {
      for (;;) {
        const action = m._vx_next(h);
        if (action === DONE) break;
        const step = STEPS[m._vx_action_kind(h)];
        if (step !== phase) {
          phase = step;
          phaseFrom = performance.now();
          if (step === 'record' && recordsFrom === null) recordsFrom = phaseFrom;
          progress(true);
        }
        if (action === SEND || action === SEND_NO_REPLY) {
          const at = m._vx_action_request(h);
          const report = m.HEAPU8.slice(at, at + REPORT_BYTES);
          try {
            if (replies.gone) throw new DOMException('The device is gone.', 'NotFoundError');
            await device.sendReport(0, report);
            m._vx_written(h);
          } catch (err) {
            writeError = err;
            m._vx_write_failed(h, replies.gone ? engine.codes.gone : engine.codes.rejected);
          }
        } else if (action === WAIT) {
          const limit = m._vx_action_timeout(h);
          waitEnds = performance.now() + limit;
          const got = await replies.next(limit);
          waitEnds = null;
          if (got === 'timeout') {
            m._vx_reply_timed_out(h);
          } else if (got === 'gone') {
            m._vx_read_failed(h, engine.codes.gone);
          } else {
            m.HEAPU8.set(got, m._vx_reply_buffer(h));
            m._vx_reply(h);
          }
        } else if (action === PENDING) {
          // Every write is awaited before the next question: not reached.
          await new Promise((r) => setTimeout(r, 0));
        }
        progress(false);
      }
      progress(true);
    } finally {
      clearInterval(ticker);
      replies.close();
      if (signal) signal.removeEventListener('abort', cancel);
    }
    const report = engine.report();
    report.elapsedMs = performance.now() - started;
    report.recordsElapsedMs = recordsFrom === null ? 0 : performance.now() - recordsFrom;
    report.gone = replies.gone;
    report.detail = writeError ? errorText(writeError) : null;
    // What the page tells the user: the machine's reason, and for a failed
    // transfer whether the device went away or fell silent.
    if (report.ok) report.stop = 'done';
    else if (report.reason === 'transfer' && replies.gone) report.stop = 'gone';
    else if (report.reason === 'transfer' && report.reply === 'timed-out') report.stop = 'timeout';
    else if (report.reason === 'refused' || report.reason === 'cancelled') report.stop = report.reason;
    else report.stop = 'transfer';
    return report;
  }

  // Erase, every record of the loaded file, the version.
  function flash(engine, device, options) {
    if (!engine.m._vx_session_flash(engine.h, options.erase === false ? 0 : 1, 1))
      return Promise.reject(new Error('no valid file is loaded'));
    return drive(engine, device, options || {});
  }

  // The jump to the application; nothing answers it.
  async function start(engine, device) {
    engine.m._vx_session_start(engine.h);
    const report = await drive(engine, device, {});
    return { ok: report.ran, detail: report.detail };
  }

  return { VENDOR_ID, PRODUCT_ID, FILTERS, loadEngine, flash, start, errorText };
})();
