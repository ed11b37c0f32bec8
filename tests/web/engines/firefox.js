'use strict';
// Debian's firefox-esr, headless, driven over WebDriver BiDi (built into
// Firefox) on a WebSocket: real touch input through input.performActions,
// console and script errors through log.entryAdded.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnGroup, waitForOutput, stopGroup } = require('./processes');
const { WebSocket, pageFunction } = require('./common');

const FIREFOX = process.env.FLYVANE_FIREFOX || '/usr/bin/firefox-esr';

// A fresh profile that keeps Firefox off the network: no updates, studies,
// telemetry, safe-browsing lists or prefetching, and every remaining
// non-loopback request sent to a closed loopback port (loopback itself is
// never proxied).
const PREFS = {
  'app.update.auto': false,
  'app.update.checkInstallTime': false,
  'app.normandy.enabled': false,
  'app.shield.optoutstudies.enabled': false,
  'browser.discovery.enabled': false,
  'browser.newtabpage.enabled': false,
  'browser.ping-centre.telemetry': false,
  'browser.safebrowsing.blockedURIs.enabled': false,
  'browser.safebrowsing.downloads.enabled': false,
  'browser.safebrowsing.malware.enabled': false,
  'browser.safebrowsing.phishing.enabled': false,
  'browser.safebrowsing.provider.google4.updateURL': '',
  'browser.safebrowsing.provider.mozilla.updateURL': '',
  'browser.search.update': false,
  'browser.shell.checkDefaultBrowser': false,
  'browser.startup.homepage_override.mstone': 'ignore',
  'browser.startup.page': 0,
  'browser.topsites.contile.enabled': false,
  'datareporting.healthreport.uploadEnabled': false,
  'datareporting.policy.dataSubmissionEnabled': false,
  'extensions.blocklist.enabled': false,
  'extensions.getAddons.cache.enabled': false,
  'extensions.update.enabled': false,
  'messaging-system.rsexperimentloader.enabled': false,
  'browser.backup.enabled': false,
  'browser.backup.scheduled.enabled': false,
  'network.captive-portal-service.enabled': false,
  'network.connectivity-service.enabled': false,
  'network.dns.disablePrefetch': true,
  'network.http.speculative-parallel-limit': 0,
  'network.prefetch-next': false,
  'network.proxy.type': 1,
  'network.proxy.http': '127.0.0.1',
  'network.proxy.http_port': 9,
  'network.proxy.ssl': '127.0.0.1',
  'network.proxy.ssl_port': 9,
  'network.proxy.allow_hijacking_localhost': false,
  'services.settings.poll_interval': 86400 * 365,
  'toolkit.telemetry.enabled': false,
  'toolkit.telemetry.server': '',
  'toolkit.telemetry.unified': false,
  'dom.ipc.processPrelaunch.enabled': false,
  'browser.pagethumbnails.capturing_disabled': true,
  'extensions.pocket.enabled': false,
  'extensions.screenshots.disabled': true,
  'extensions.formautofill.addresses.enabled': false,
  'extensions.formautofill.creditCards.enabled': false,
  'browser.urlbar.suggest.quicksuggest.sponsored': false,
  'browser.urlbar.quicksuggest.enabled': false,
  'signon.rememberSignons': false,
  // Touch input as a phone gives it.
  'dom.w3c_touch_events.enabled': 1,
};

// Profiles still there when Node exits (a killed run) go with it; the
// browser itself is killed by processes.js, registered first.
const profiles = new Set();
process.on('exit', () => {
  for (const dir of profiles) fs.rmSync(dir, { recursive: true, force: true });
});

function userJs(prefs) {
  return Object.entries(prefs).map(([k, v]) => `user_pref(${JSON.stringify(k)}, ${JSON.stringify(v)});\n`).join('');
}

class BiDi {
  constructor(url) {
    this.url = url;
    this.nextId = 1;
    this.pending = new Map();
    this.listeners = [];
    this.socket = null;
  }

  async connect() {
    const socket = new WebSocket(this.url, { perMessageDeflate: false });
    this.socket = socket;
    await new Promise((resolve, reject) => {
      socket.once('open', resolve);
      socket.once('error', reject);
    });
    socket.on('message', (data) => {
      const msg = JSON.parse(data.toString());
      if (msg.type === 'event') {
        for (const l of this.listeners) l(msg.method, msg.params);
        return;
      }
      const waiter = this.pending.get(msg.id);
      if (!waiter) return;
      this.pending.delete(msg.id);
      if (msg.type === 'error') waiter.reject(new Error(`${waiter.method}: ${msg.error}: ${msg.message}`));
      else waiter.resolve(msg.result);
    });
    socket.on('close', () => {
      for (const w of this.pending.values()) w.reject(new Error(`${w.method}: the BiDi socket closed`));
      this.pending.clear();
    });
  }

  send(method, params = {}, timeoutMs = 30000) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(`${method}: no answer within ${timeoutMs} ms`));
      }, timeoutMs);
      this.pending.set(id, {
        method,
        resolve: (v) => { clearTimeout(timer); resolve(v); },
        reject: (e) => { clearTimeout(timer); reject(e); },
      });
      this.socket.send(JSON.stringify({ id, method, params }));
    });
  }

  on(listener) {
    this.listeners.push(listener);
  }

  close() {
    if (this.socket) this.socket.terminate();
    this.socket = null;
  }
}

// The engine interface the shared checks use (see common.js).
class Firefox {
  // `prefs` add to or replace the profile's (PREFS).
  constructor(prefs = {}) {
    this.prefs = { ...PREFS, ...prefs };
    this.name = 'firefox';
    this.thumbsFromWorker = false;
    this.pointerKind = 'touch';
    this.child = null;
    this.profile = null;
    this.bidi = null;
    this.context = null;
    this.logged = [];
  }

  async start() {
    this.profile = fs.mkdtempSync(path.join(os.tmpdir(), 'flyvane-firefox-'));
    profiles.add(this.profile);
    fs.writeFileSync(path.join(this.profile, 'user.js'), userJs(this.prefs));
    this.child = spawnGroup(FIREFOX, [
      '--headless', '--no-remote', '--remote-debugging-port=0', '-profile', this.profile, 'about:blank',
    ], { env: { ...process.env, MOZ_CRASHREPORTER_DISABLE: '1' } });
    const m = await waitForOutput(this.child, /WebDriver BiDi listening on (ws:\/\/\S+)/, 'firefox BiDi address', 60000);
    this.bidi = new BiDi(m[1].replace(/\/$/, '') + '/session');
    await this.bidi.connect();
    await this.bidi.send('session.new', { capabilities: { alwaysMatch: { acceptInsecureCerts: false } } });
    // Chromium logs a failed request as a console error; Firefox does not,
    // so those count here too.
    this.bidi.on((method, params) => {
      if (method === 'log.entryAdded' && params.level === 'error') {
        this.logged.push(`${params.type} error: ${params.text}`);
      } else if (method === 'network.responseCompleted' && params.response.status >= 400) {
        this.logged.push(`HTTP ${params.response.status} for ${params.request.url}`);
      }
    });
    await this.bidi.send('session.subscribe', { events: ['log.entryAdded', 'network.responseCompleted'] });
    // Firefox shows the thumbs a worker draws on a canvas (seen on a real
    // display), but its screenshots at times leave such a canvas blank, and
    // the checks read the thumbs from a screenshot. The page here draws
    // them itself, as it does wherever a worker cannot; chromium and WebKit
    // check the worker's drawing.
    await this.bidi.send('script.addPreloadScript', {
      functionDeclaration: '() => { delete HTMLCanvasElement.prototype.transferControlToOffscreen; }',
    });
    const tree = await this.bidi.send('browsingContext.getTree', { maxDepth: 0 });
    this.context = tree.contexts[0].context;
  }

  async setViewport(width, height) {
    await this.bidi.send('browsingContext.setViewport', {
      context: this.context, viewport: { width, height }, devicePixelRatio: 2,
    });
  }

  async navigate(url) {
    await this.bidi.send('browsingContext.navigate', { context: this.context, url, wait: 'complete' });
  }

  // Runs `fn(...args)` in the page and returns its (JSON) result.
  async evaluate(fn, ...args) {
    const r = await this.bidi.send('script.evaluate', {
      expression: pageFunction(fn, args),
      target: { context: this.context },
      awaitPromise: true,
      resultOwnership: 'none',
    });
    if (r.type === 'exception') {
      throw new Error(`in the page: ${r.exceptionDetails.text}`);
    }
    return JSON.parse(r.result.value);
  }

  // W3C action sources; input state (fingers down) carries over between
  // calls until releaseActions.
  async screenshot() {
    const r = await this.bidi.send('browsingContext.captureScreenshot', { context: this.context, origin: 'viewport' });
    return Buffer.from(r.data, 'base64');
  }

  async perform(sources) {
    await this.bidi.send('input.performActions', { context: this.context, actions: sources });
  }

  async releaseInput() {
    await this.bidi.send('input.releaseActions', { context: this.context });
  }

  problems() {
    return this.logged.slice();
  }

  async stop() {
    if (this.bidi) {
      await this.bidi.send('browser.close', {}, 5000).catch(() => {});
      this.bidi.close();
    }
    await stopGroup(this.child);
    if (this.profile) {
      fs.rmSync(this.profile, { recursive: true, force: true });
      profiles.delete(this.profile);
    }
  }
}

module.exports = { Firefox };
