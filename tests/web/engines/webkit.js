'use strict';
// WebKitGTK: Debian's MiniBrowser in automation mode under its own Xvfb,
// driven by WebKitWebDriver over classic WebDriver (HTTP and JSON). The
// driver turns every pointer into the mouse, so input is one pointer.
//
// In automation mode MiniBrowser keeps console messages to itself, so the
// page is loaded through a loopback proxy that adds one script of ours in
// front of the page's own: it records console errors and script and load
// errors for problems(). Everything else, the WebSocket included, passes
// through unchanged.

const http = require('node:http');
const net = require('node:net');
const { spawnGroup, waitForOutput, stopGroup } = require('./processes');
const { pageFunction } = require('./common');
const { freePort, waitUntil } = require('../browser/harness');

const DRIVER = process.env.FLYVANE_WEBKIT_DRIVER || '/usr/bin/WebKitWebDriver';
const MINIBROWSER = process.env.FLYVANE_MINIBROWSER || '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const PROBE_PATH = '/__engine-test-probe.js';

// Runs in the page before anything else.
function probe() {
  var problems = window.__engineTestProblems = [];
  var error = console.error;
  console.error = function () {
    problems.push('console error: ' + Array.prototype.join.call(arguments, ' '));
    return error.apply(console, arguments);
  };
  window.addEventListener('error', function (e) {
    if (e.target && e.target !== window) {
      problems.push('failed to load ' + (e.target.src || e.target.href || e.target.tagName));
    } else {
      problems.push('page error: ' + e.message + ' (' + e.filename + ':' + e.lineno + ')');
    }
  }, true);
  window.addEventListener('unhandledrejection', function (e) {
    problems.push('unhandled rejection: ' + e.reason);
  });
}

// Forwards to the relay; adds the probe to HTML documents.
class ProbeProxy {
  constructor(targetPort) {
    this.targetPort = targetPort;
    this.server = null;
    this.sockets = new Set();
  }

  async start() {
    this.server = http.createServer((req, res) => {
      if (req.url === PROBE_PATH) {
        res.writeHead(200, { 'Content-Type': 'text/javascript', 'Cache-Control': 'no-store' });
        res.end(`(${probe})();\n`);
        return;
      }
      const upstream = http.request({
        host: '127.0.0.1', port: this.targetPort, method: req.method, path: req.url, headers: req.headers,
      }, (answer) => {
        const headers = { ...answer.headers };
        if (!/^text\/html/.test(headers['content-type'] || '')) {
          res.writeHead(answer.statusCode, headers);
          answer.pipe(res);
          return;
        }
        const chunks = [];
        answer.on('data', (d) => chunks.push(d));
        answer.on('end', () => {
          const html = Buffer.concat(chunks).toString('utf8')
            .replace(/<head>/i, `<head><script src="${PROBE_PATH}"></script>`);
          delete headers['content-length'];
          delete headers['transfer-encoding'];
          res.writeHead(answer.statusCode, { ...headers, 'Content-Length': Buffer.byteLength(html) });
          res.end(html);
        });
      });
      upstream.on('error', () => res.destroy());
      req.pipe(upstream);
    });
    // WebSocket upgrades go through as raw bytes, request head included.
    this.server.on('upgrade', (req, client, head) => {
      const upstream = net.connect(this.targetPort, '127.0.0.1');
      this.sockets.add(client);
      this.sockets.add(upstream);
      let raw = `${req.method} ${req.url} HTTP/${req.httpVersion}\r\n`;
      for (let i = 0; i < req.rawHeaders.length; i += 2) raw += `${req.rawHeaders[i]}: ${req.rawHeaders[i + 1]}\r\n`;
      upstream.write(raw + '\r\n');
      upstream.write(head);
      client.pipe(upstream);
      upstream.pipe(client);
      const end = () => { client.destroy(); upstream.destroy(); };
      client.on('error', end);
      upstream.on('error', end);
      client.on('close', end);
      upstream.on('close', end);
    });
    this.server.on('connection', (s) => {
      this.sockets.add(s);
      s.on('close', () => this.sockets.delete(s));
    });
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    return this.server.address().port;
  }

  async stop() {
    for (const s of this.sockets) s.destroy();
    if (this.server) await new Promise((resolve) => this.server.close(resolve));
  }
}

class WebKit {
  constructor() {
    this.name = 'webkit';
    this.thumbsFromWorker = true;
    this.pointerKind = 'mouse';
    // Whole-pixel glyph advances: the footer's text runs narrower.
    this.textSlackPx = 16;
    this.xvfb = null;
    this.driver = null;
    this.base = null;
    this.proxy = null;
    this.proxied = null;
  }

  async start() {
    this.xvfb = spawnGroup('Xvfb', ['-displayfd', '1', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp']);
    const display = (await waitForOutput(this.xvfb, /^(\d+)\n/m, 'Xvfb display number', 30000))[1];
    // The driver takes a port number; one taken meanwhile makes it exit,
    // and a new free one is tried.
    for (let attempt = 1; ; attempt++) {
      const port = await freePort();
      this.driver = spawnGroup(DRIVER, [`--port=${port}`], { env: { ...process.env, DISPLAY: `:${display}` } });
      const url = `http://127.0.0.1:${port}`;
      try {
        await waitUntil('WebKitWebDriver to answer', async () => {
          if (this.driver.exitCode !== null) throw new Error(`WebKitWebDriver exited:\n${this.driver.output}`);
          return fetch(url + '/status').then((r) => r.ok, () => false);
        }, 30000, 50);
        const session = await this.call('POST', url + '/session', {
          capabilities: {
            alwaysMatch: {
              browserName: 'MiniBrowser',
              'webkitgtk:browserOptions': { binary: MINIBROWSER, args: ['--automation'] },
            },
          },
        }, 60000);
        this.base = `${url}/session/${session.sessionId}`;
        return;
      } catch (err) {
        await stopGroup(this.driver);
        this.driver = null;
        if (attempt === 3) throw err;
      }
    }
  }

  async call(method, url, body, timeoutMs = 30000) {
    const r = await fetch(url, {
      method,
      headers: body ? { 'Content-Type': 'application/json' } : {},
      body: body ? JSON.stringify(body) : undefined,
      signal: AbortSignal.timeout(timeoutMs),
    });
    const answer = await r.json();
    if (!r.ok) {
      throw new Error(`${method} ${url.replace(/^.*\/session\/[^/]+/, '')}: ${answer.value.error}: ${answer.value.message}`);
    }
    return answer.value;
  }

  session(method, path, body) {
    return this.call(method, this.base + path, body);
  }

  // The window has browser chrome around the page: size it so the page
  // itself gets width x height, or as close as the window goes (its
  // toolbar keeps it from getting narrower than about 450 px). Returns the
  // page's size.
  async setViewport(width, height) {
    const size = () => this.evaluate(() => [innerWidth, innerHeight]);
    for (let i = 0; i < 3; i++) {
      const outer = await this.session('GET', '/window/rect');
      const inner = await size();
      if (inner[0] === width && inner[1] === height) break;
      const chrome = [outer.width - inner[0], outer.height - inner[1]];
      const want = [width + chrome[0], height + chrome[1]];
      const got = await this.session('POST', '/window/rect', { width: want[0], height: want[1] });
      const expected = [got.width - chrome[0], got.height - chrome[1]];
      await waitUntil('the page to take the window\'s size', async () => {
        const now = await size();
        return now[0] === expected[0] && now[1] === expected[1];
      }, 10000, 20).catch(() => {});
      if (got.width !== want[0] || got.height !== want[1]) break;  // as small as it goes
    }
    return size();
  }

  async navigate(url) {
    const target = new URL(url);
    if (this.proxied !== target.port) {
      if (this.proxy) await this.proxy.stop();
      this.proxy = new ProbeProxy(Number(target.port));
      this.proxied = target.port;
      target.port = String(await this.proxy.start());
    } else {
      target.port = String(this.proxy.server.address().port);
    }
    await this.session('POST', '/url', { url: target.href });
  }

  async evaluate(fn, ...args) {
    return JSON.parse(await this.session('POST', '/execute/sync', { script: `return ${pageFunction(fn, args)};`, args: [] }));
  }

  async screenshot() {
    return Buffer.from(await this.session('GET', '/screenshot'), 'base64');
  }

  async perform(sources) {
    await this.session('POST', '/actions', { actions: sources });
  }

  async releaseInput() {
    await this.session('DELETE', '/actions');
  }

  async problems() {
    return this.evaluate(() => window.__engineTestProblems || ['the error probe did not run']);
  }

  async stop() {
    if (this.base) {
      await this.call('DELETE', this.base, undefined, 5000).catch(() => {});
      this.base = null;
    }
    await stopGroup(this.driver);
    await stopGroup(this.xvfb);
    if (this.proxy) await this.proxy.stop();
  }
}

module.exports = { WebKit };
