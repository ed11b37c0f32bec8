'use strict';
// A phone for the window tests: the real controller page at ORIGIN in
// Debian's chromium (headless, loopback allowed to WebRTC), the right stick
// held and moving a little, until this process is ended (SIGTERM or
// SIGINT), which closes the browser. Prints "open" once the page's link is
// up, then "channel" or "socket" for the path its link light shows,
// whenever it changes. With --without-webrtc the page has no
// RTCPeerConnection; with --no-udp the relay's answer reaches it without its
// candidate, so no check ever goes out, as when UDP cannot reach the relay.
//
//   node tests/windows/phone.js ORIGIN [--without-webrtc | --no-udp]

const { Touch, launchBrowser, sleep, waitUntil } = require('../web/browser/harness');

async function main() {
  const [origin, flag] = process.argv.slice(2);
  if (!origin) throw new Error('usage: phone.js ORIGIN [--without-webrtc | --no-udp]');
  const browser = launched = await launchBrowser({ channel: true, ownSignals: true });
  const stop = () => {
    if (!stopping) {
      // Closing the browser removes its profile and temporary folders; the
      // page's calls that fail meanwhile wait for it (see below).
      stopping = browser.close().catch(() => {}).then(() => process.exit(0));
    }
    return stopping;
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  const context = await browser.newContext({ viewport: { width: 844, height: 390 }, hasTouch: true, isMobile: true });
  if (flag === '--without-webrtc') {
    await context.addInitScript(() => {
      delete window.RTCPeerConnection;
      delete window.webkitRTCPeerConnection;
    });
  }
  if (flag === '--no-udp') {
    await context.addInitScript(() => {
      const set = RTCPeerConnection.prototype.setRemoteDescription;
      RTCPeerConnection.prototype.setRemoteDescription = function (description) {
        const sdp = description.sdp.split('\r\n').filter((l) => !l.startsWith('a=candidate')).join('\r\n');
        return set.call(this, { type: description.type, sdp });
      };
    });
  }
  const page = await context.newPage();
  const touch = new Touch(await context.newCDPSession(page));
  await page.goto(origin + '/');
  await waitUntil('the link to open',
    () => page.evaluate(() => document.getElementById('link-text').textContent === 'CONECTADO'), 30000, 50);
  console.log('open');
  const gate = await page.$eval('#stick-right .stick-gate', (e) => {
    const r = e.getBoundingClientRect();
    return { cx: r.left + r.width / 2, cy: r.top + r.height / 2, half: r.width / 2 };
  });
  await touch.down(1, gate.cx, gate.cy);
  let shown = '';
  for (let i = 0; !stopping; i++) {
    await touch.move(1, gate.cx + gate.half * (0.3 + 0.1 * Math.sin(i / 10)), gate.cy);
    const path = await page.evaluate(() => document.getElementById('link-path').getAttribute('data-path') || '');
    if (path && path !== shown) {
      shown = path;
      console.log(path);
    }
    await sleep(20);
  }
}

// Set once the process is asked to end: the browser's closing.
let stopping = null;

// The browser, once launched: a failure closes it too, so that its folders go.
let launched = null;

main().catch(async (err) => {
  if (stopping) return stopping;  // the page went with the browser: not a failure
  console.error(err.stack || String(err));
  if (launched) await launched.close().catch(() => {});
  process.exit(1);
});
