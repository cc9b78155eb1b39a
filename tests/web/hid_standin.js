// A stand-in for navigator.hid, installed before the page's scripts run.
// Its one device is the strict simulated bootloader compiled to
// WebAssembly (vellix-sim-device.js, loaded just before this script): every
// report the page sends goes through the device's own frame decoder and CRC
// check into its flash image, and its replies come back as inputreport
// events at the pace of the device's own timing, in real time.
//
// window.__simHidConfig shapes it:
//   noWebHid      the browser has no WebHID at all
//   chooser       'pick' (default) or 'cancel': what the user does in the chooser
//   openFails     the device is listed but does not open (no udev rule on Linux)
//   preGranted    getDevices() lists it before any chooser (a policy or an earlier grant)
//   flashBase, flashSize, version [high, low(, extra)], eraseMs, replyMs
//   unplugAfter   the device is unplugged right after acknowledging this many records
//   silent        the device takes every report and never answers
// window.__simHid lets the test look: the device's flash and log, the
// reports sent, the requestDevice calls.
(function () {
  'use strict';
  const cfg = Object.assign({
    chooser: 'pick', flashBase: 0, flashSize: 0x40000, version: [1, 2], eraseMs: 40, replyMs: 1,
  }, window.__simHidConfig || {});

  const stats = { reports: [], requestDeviceCalls: [], opens: 0, badReports: [] };
  window.__simHid = { stats };

  if (cfg.noWebHid) {
    delete Navigator.prototype.hid;
    return;
  }

  const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  let mod = null;
  const ready = createVellixSimDevice().then((m) => {
    mod = m;
    const v = cfg.version;
    if (!m._sd_reset(cfg.flashBase, cfg.flashSize, v[0], v[1], v.length > 2 ? v[2] : -1, cfg.eraseMs, cfg.replyMs))
      throw new Error('the simulated device did not open');
    if (cfg.unplugAfter) m._sd_unplug_after(cfg.unplugAfter);
    if (cfg.silent) m._sd_set_silent(1);
    return m;
  });
  const t0 = performance.now();
  let buffer = 0;

  function failWrite() {
    return new DOMException('Failed to write the report.', 'NotAllowedError');
  }

  class StandInDevice extends EventTarget {
    constructor() {
      super();
      this.vendorId = 0x04d8;
      this.productId = 0x003c;
      this.productName = 'Simulated bootloader';
      this.collections = [{
        usagePage: 0xff00, usage: 0x01, type: 1, children: [],
        inputReports: [{ reportId: 0, items: [] }], outputReports: [{ reportId: 0, items: [] }], featureReports: [],
      }];
      this.oninputreport = null;
      this._opened = false;
      this._gone = false;
      this._timer = 0;
    }
    get opened() { return this._opened; }

    async open() {
      await ready;
      stats.opens += 1;
      if (cfg.openFails || this._gone) throw new DOMException('Failed to open the device.', 'NotAllowedError');
      if (this._opened) throw new DOMException('The device is already open.', 'InvalidStateError');
      this._opened = true;
      this._timer = setInterval(() => this._tick(), 1);
    }

    async close() {
      this._opened = false;
      clearInterval(this._timer);
    }

    async forget() {
      await this.close();
      granted = false;
    }

    async sendReport(reportId, data) {
      if (!this._opened) throw new DOMException('The device must be opened first.', 'InvalidStateError');
      const bytes = data instanceof ArrayBuffer ? new Uint8Array(data)
        : new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
      this._tick();
      if (this._gone) throw failWrite();
      if (reportId !== 0 || bytes.length !== 64) {
        // The device has no numbered reports and takes exactly 64 bytes.
        stats.badReports.push({ reportId, length: bytes.length });
        throw failWrite();
      }
      if (!buffer) buffer = mod._malloc(64);
      mod.HEAPU8.set(bytes, buffer);
      stats.reports.push(hex(bytes));
      if (!mod._sd_write(buffer)) throw failWrite();
    }

    async sendFeatureReport() { throw new DOMException('Failed to write the feature report.', 'NotAllowedError'); }
    async receiveFeatureReport() { throw new DOMException('Failed to receive the feature report.', 'NotAllowedError'); }

    // The world's clock follows real time a millisecond at a step, so that
    // each reply is handed over before anything later (an unplug) happens.
    _tick() {
      if (!mod || this._gone) return;
      const target = Math.floor(performance.now() - t0);
      for (let now = mod._sd_now(); now < target && !this._gone; now += 1) {
        mod._sd_advance(1);
        this._drain();
        if (!mod._sd_present()) this._vanish();
      }
      this._drain();
    }

    _drain() {
      if (!this._opened) return;
      if (!buffer) buffer = mod._malloc(64);
      while (mod._sd_read(buffer)) {
        const copy = new Uint8Array(mod.HEAPU8.subarray(buffer, buffer + 64));
        const event = new Event('inputreport');
        Object.defineProperties(event, {
          device: { value: this }, reportId: { value: 0 }, data: { value: new DataView(copy.buffer) },
        });
        this.dispatchEvent(event);
        if (typeof this.oninputreport === 'function') this.oninputreport(event);
      }
    }

    _vanish() {
      this._gone = true;
      this._opened = false;
      clearInterval(this._timer);
      const event = new Event('disconnect');
      Object.defineProperty(event, 'device', { value: this });
      setTimeout(() => {
        hid.dispatchEvent(event);
        if (typeof hid.ondisconnect === 'function') hid.ondisconnect(event);
      }, 0);
    }
  }

  const device = new StandInDevice();
  let granted = !!cfg.preGranted;

  const matches = (filter) =>
    (filter.vendorId === undefined || filter.vendorId === device.vendorId) &&
    (filter.productId === undefined || filter.productId === device.productId);

  class StandInHID extends EventTarget {
    constructor() {
      super();
      this.onconnect = null;
      this.ondisconnect = null;
    }
    async getDevices() {
      await ready;
      return granted && !device._gone ? [device] : [];
    }
    async requestDevice(options) {
      stats.requestDeviceCalls.push(JSON.parse(JSON.stringify(options || null)));
      if (!navigator.userActivation.isActive)
        throw new DOMException('Must be handling a user gesture to show a permission request.', 'SecurityError');
      if (!options || !Array.isArray(options.filters))
        throw new TypeError("Failed to execute 'requestDevice' on 'HID': required member filters is undefined.");
      await ready;
      const listed = !device._gone && (options.filters.length === 0 || options.filters.some(matches));
      if (!listed || cfg.chooser === 'cancel') return [];
      granted = true;
      return [device];
    }
  }

  const hid = new StandInHID();
  Object.defineProperty(Navigator.prototype, 'hid', { configurable: true, enumerable: true, get: () => hid });

  Object.assign(window.__simHid, {
    ready,
    unplug: () => { mod._sd_unplug(); device._tick(); },
    // The device's flash from address to address + length, as hex.
    flash: (address, length) => {
      const base = mod._sd_flash_base();
      const start = mod._sd_flash() + (address - base);
      return hex(mod.HEAPU8.subarray(start, start + length));
    },
    flashBase: () => mod._sd_flash_base(),
    flashSize: () => mod._sd_flash_size(),
    log: () => JSON.parse(mod.UTF8ToString(mod._sd_log_json())),
  });
})();
