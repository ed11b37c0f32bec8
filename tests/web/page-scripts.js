'use strict';
// The page's scripts, in the order the page loads them: read from the real
// index.html, their one home.

const fs = require('node:fs');
const path = require('node:path');

const WEB_DIR = path.resolve(__dirname, '..', '..', 'web');

// Paths relative to web/, e.g. "js/app.js".
function pageScripts() {
  const html = fs.readFileSync(path.join(WEB_DIR, 'index.html'), 'utf8');
  const scripts = Array.from(html.matchAll(/<script\s+src="([^"]+)"\s*><\/script>/g), (m) => m[1]);
  if (scripts.length === 0) {
    throw new Error('index.html names no scripts');
  }
  return scripts;
}

// The scripts that come before `file` in the page's order: what `file`
// may rely on.
function scriptsBefore(file) {
  const scripts = pageScripts();
  const i = scripts.indexOf(file);
  if (i < 0) {
    throw new Error(`index.html does not load ${file}`);
  }
  return scripts.slice(0, i);
}

module.exports = { pageScripts, scriptsBefore, WEB_DIR };
