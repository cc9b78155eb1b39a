// <vellix-update manifest="manifest.json">: a maker's update page in one
// tag. It reads the manifest, fetches the firmware and checks it whole before
// its one button is offered; the button asks for the device, erases, flashes
// and starts the application; its Stop button, or Escape, stops a flash
// between two exchanges. It fires 'vellix-progress' and 'vellix-done'
// (detail: the report, with the flasher's result and cause words, which
// data-result also holds: VellixWeb.OUTCOMES). Light DOM, so the page's own
// style sheet styles it.
(function () {
  'use strict';
  if (typeof customElements === 'undefined' || customElements.get('vellix-update')) return;

  const el = (tag, attrs, ...children) => {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) node.setAttribute(k, v);
    node.append(...children.filter((c) => c !== null && c !== undefined));
    return node;
  };
  const matches = (d) => d.vendorId === VellixHid.VENDOR_ID && d.productId === VellixHid.PRODUCT_ID;

  class VellixUpdate extends HTMLElement {
    connectedCallback() {
      if (this.ui) return;
      this.ui = {
        title: el('h2', { class: 'update-title' }, 'Reading the update…'),
        notes: el('p', { class: 'hint update-notes', hidden: '' }),
        button: el('button', { type: 'button', class: 'update-button', disabled: '' }, 'Update'),
        stop: el('button', { type: 'button', class: 'update-stop', hidden: '' }, 'Stop'),
        progress: el('progress', { max: '100', value: '0', hidden: '' }),
        status: el('div', { class: 'status update-status', role: 'status', 'aria-live': 'polite' }),
      };
      this.append(this.ui.title, this.ui.notes, el('div', { class: 'buttons' }, this.ui.button, this.ui.stop),
        this.ui.progress, this.ui.status);
      this.ui.button.addEventListener('click', () => this.run());
      this.ui.stop.addEventListener('click', () => this.stop());
      // Escape stops a running flash, as on the developers' page.
      this.onKey = (e) => {
        if (e.key === 'Escape' && this.stopper) {
          e.preventDefault();
          this.stop();
        }
      };
      this.prepare();
    }

    disconnectedCallback() {
      document.removeEventListener('keydown', this.onKey);
    }

    // Between two exchanges: what was sent is acknowledged or not, never in doubt.
    stop() {
      if (!this.stopper || this.stopper.signal.aborted) return;
      this.stopper.abort();
      this.ui.stop.disabled = true;
      this.say('warn', 'Stopping…', 'The flash stops after the exchange under way.');
    }

    say(kind, title, ...lines) {
      this.ui.status.replaceChildren(el('div', { class: 'notice ' + kind }, el('strong', { class: 'title' }, title),
        ...lines.filter(Boolean).map((l) => el('p', {}, l))));
    }

    async prepare() {
      const hid = 'hid' in navigator ? navigator.hid : null;
      try {
        const url = VellixWeb.manifestUrl(this.getAttribute('manifest'), document.baseURI);
        this.manifest = await VellixWeb.readManifest(url);
        const m = this.manifest;
        this.ui.title.textContent = 'Update ' + m.product + ' to ' + m.version;
        this.ui.button.textContent = 'Update ' + m.product + ' to ' + m.version;
        if (m.notes) {
          this.ui.notes.textContent = m.notes;
          this.ui.notes.hidden = false;
        }
        this.engine = await VellixHid.loadEngine();
        this.firmware = await VellixWeb.fetchFirmware(this.engine, m);
      } catch (err) {
        this.ui.title.textContent = this.manifest ? this.ui.title.textContent : 'This update cannot be offered';
        this.fail(err);
        return;
      }
      if (!hid) {
        this.say('bad', 'This browser cannot flash the device', 'It has no WebHID: use a desktop Chromium-based ' +
          'browser (Chrome, Edge, Opera, Chromium) version 89 or later.');
        return;
      }
      this.say('good', this.firmware.name + ' is ready', 'Start the device in its bootloader, plug it in, and press the button.');
      this.ui.button.disabled = false;
      this.dataset.ready = 'true';
    }

    fail(err) {
      const words = err instanceof VellixWeb.UpdateError ? [err.message, err.advice]
        : ['The update did not start: ' + VellixWeb.errorText(err), 'Reload the page.'];
      this.say('bad', words[0], words[1]);
      const cause = VellixWeb.REFUSAL_CAUSES[err.kind] || 'system';
      this.dispatchEvent(new CustomEvent('vellix-done',
        { detail: { ok: false, stop: err.kind || 'error', result: null, cause, error: words[0] } }));
    }

    async chooseDevice() {
      const granted = (await navigator.hid.getDevices()).filter(matches);
      if (granted.length === 1) return granted[0];
      const chosen = await navigator.hid.requestDevice({ filters: VellixHid.FILTERS });
      return chosen && chosen[0];
    }

    async run() {
      if (this.busy || !this.firmware) return;
      this.busy = true;
      this.ui.button.disabled = true;
      let device;
      try {
        device = await this.chooseDevice();
      } catch (err) {
        device = null;
      }
      if (!device) {
        this.say('warn', 'No device was chosen', 'Is the device plugged in and running its bootloader? ' +
          'Press the button again and pick it in the browser\'s list.');
        this.busy = false;
        this.ui.button.disabled = false;
        return;
      }
      this.stopper = new AbortController();
      delete this.dataset.result;
      this.ui.stop.disabled = false;
      this.ui.stop.hidden = false;
      // The pressed button is disabled now: the focus goes to Stop, where Enter stops.
      this.ui.stop.focus();
      document.addEventListener('keydown', this.onKey);
      this.ui.progress.hidden = false;
      this.ui.progress.value = 0;
      this.say('good', 'Updating ' + this.manifest.product + '…', 'Keep the device plugged in.');
      const report = await VellixWeb.update(this.engine, device, {
        signal: this.stopper.signal,
        onProgress: (p) => {
          this.ui.progress.value = p.totalBytes > 0 ? Math.floor((100 * p.dataBytes) / p.totalBytes) : 0;
          this.dispatchEvent(new CustomEvent('vellix-progress', { detail: p }));
        },
      });
      document.removeEventListener('keydown', this.onKey);
      this.stopper = null;
      this.ui.stop.hidden = true;
      this.busy = false;
      this.dataset.result = report.result;
      this.showReport(report);
      this.dispatchEvent(new CustomEvent('vellix-done', { detail: report }));
    }

    showReport(report) {
      const m = this.manifest;
      if (report.ok && report.started) {
        this.say('good', m.product + ' was updated to ' + m.version, 'The device acknowledged every record of ' +
          this.firmware.name + ' (' + report.acknowledged + ' records, ' + report.dataBytes + ' bytes) and now runs ' +
          'the application.');
        return;
      }
      this.ui.button.disabled = false;
      if (report.ok) {
        this.say('warn', m.product + ' was flashed, but the start request did not reach it',
          'The browser said: ' + (report.startDetail || 'no reason given') + '. Unplug the device and plug it in again.');
        return;
      }
      if (report.stop === 'busy') {
        this.say('bad', 'The device is busy in another tab', 'Nothing was sent. Let that tab finish, or close it, then try again.');
        return;
      }
      const engine = this.engine;
      const label = (i) => {
        const r = engine.record(i);
        return r ? 'record ' + (i + 1) + ' (line ' + r.line + ')' : 'a record';
      };
      const words = VellixWeb.failureWords(report, label);
      this.say('bad', words.title, 'The device acknowledged ' + report.acknowledged + ' records.', words.advice);
    }
  }

  customElements.define('vellix-update', VellixUpdate);
})();
