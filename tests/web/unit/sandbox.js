'use strict';
// Loads the page scripts into a fresh node:vm context with small fakes for
// the browser parts they touch: WebSocket, timers, animation frames, a
// minimal DOM and page visibility. Tests drive the fakes by hand, so every
// timing is exact.

const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { pageScripts, scriptsBefore } = require('../page-scripts');

const WEB_DIR = path.resolve(__dirname, '..', '..', '..', 'web');

class FakeClassList {
  constructor(element) {
    this.element = element;
  }

  names() {
    return this.element.className.split(/\s+/).filter(Boolean);
  }

  contains(name) {
    return this.names().includes(name);
  }

  add(name) {
    if (!this.contains(name)) {
      this.element.className = this.names().concat(name).join(' ');
    }
  }

  remove(name) {
    this.element.className = this.names().filter((n) => n !== name).join(' ');
  }

  toggle(name, force) {
    const on = force === undefined ? !this.contains(name) : !!force;
    if (on) {
      this.add(name);
    } else {
      this.remove(name);
    }
    return on;
  }
}

class FakeEvent {
  constructor(type, props) {
    this.type = type;
    this.defaultPrevented = false;
    Object.assign(this, props);
  }

  preventDefault() {
    this.defaultPrevented = true;
  }
}

class FakeEventTarget {
  constructor() {
    this.listeners = new Map();
  }

  addEventListener(type, listener) {
    if (!this.listeners.has(type)) {
      this.listeners.set(type, []);
    }
    this.listeners.get(type).push(listener);
  }

  removeEventListener(type, listener) {
    const list = this.listeners.get(type) || [];
    const i = list.indexOf(listener);
    if (i >= 0) {
      list.splice(i, 1);
    }
  }

  // Fires an event at this target only (no bubbling: the page binds its
  // listeners on the elements that receive the events).
  dispatch(type, props) {
    const event = new FakeEvent(type, Object.assign({ target: this }, props));
    for (const listener of (this.listeners.get(type) || []).slice()) {
      listener(event);
    }
    return event;
  }

  listenerCount(type) {
    return (this.listeners.get(type) || []).length;
  }
}

class FakeElement extends FakeEventTarget {
  constructor(document, tag) {
    super();
    this.ownerDocument = document;
    this.tagName = String(tag).toUpperCase();
    this.className = '';
    this.id = '';
    this.type = '';
    this.title = '';
    this.children = [];
    this.parentNode = null;
    this.attributes = {};
    this.style = {};
    this.ownText = '';
    this.classList = new FakeClassList(this);
    this.box = { left: 0, top: 0, width: 0, height: 0 };
    this.boxQueries = 0;
    this.captured = new Set();
    this.captureFails = false;
    this.hidden = false;
  }

  get textContent() {
    if (this.children.length === 0) {
      return this.ownText;
    }
    return this.children.map((c) => c.textContent).join('');
  }

  set textContent(value) {
    this.children = [];
    this.ownText = String(value);
  }

  appendChild(child) {
    child.parentNode = this;
    this.children.push(child);
    return child;
  }

  setAttribute(name, value) {
    this.attributes[name] = String(value);
  }

  getAttribute(name) {
    return Object.prototype.hasOwnProperty.call(this.attributes, name) ? this.attributes[name] : null;
  }

  setPointerCapture(pointerId) {
    if (this.captureFails) {
      throw new Error('NotFoundError');
    }
    this.captured.add(pointerId);
  }

  releasePointerCapture(pointerId) {
    this.captured.delete(pointerId);
  }

  getBoundingClientRect() {
    this.boxQueries += 1;
    const b = this.box;
    return { left: b.left, top: b.top, width: b.width, height: b.height, right: b.left + b.width, bottom: b.top + b.height, x: b.left, y: b.top };
  }

  // Test helpers: depth-first search by class name.
  findAll(predicate, out = []) {
    for (const child of this.children) {
      if (predicate(child)) {
        out.push(child);
      }
      child.findAll(predicate, out);
    }
    return out;
  }

  byClass(name) {
    return this.findAll((e) => e.classList.contains(name));
  }
}

class FakeDocument extends FakeEventTarget {
  constructor() {
    super();
    this.readyState = 'loading';
    this.visibilityState = 'visible';
    this.fullscreenElement = null;
    this.documentElement = new FakeElement(this, 'html');
    this.body = this.documentElement.appendChild(new FakeElement(this, 'body'));
    this.created = [];
  }

  get hidden() {
    return this.visibilityState === 'hidden';
  }

  createElement(tag) {
    const element = new FakeElement(this, tag);
    this.created.push(element);
    return element;
  }

  getElementById(id) {
    if (!id) {
      return null;
    }
    const found = this.documentElement.findAll((e) => e.id === id);
    return found.length ? found[0] : null;
  }
}

// A hand-driven clock for setTimeout; `advance` runs due timers in order.
class FakeClock {
  constructor() {
    this.now = 0;
    this.nextId = 1;
    this.timers = [];
  }

  setTimeout(fn, ms) {
    const id = this.nextId++;
    this.timers.push({ id, at: this.now + Math.max(0, Number(ms) || 0), fn });
    return id;
  }

  clearTimeout(id) {
    this.timers = this.timers.filter((t) => t.id !== id);
  }

  pending() {
    return this.timers.map((t) => t.at - this.now);
  }

  advance(ms) {
    const end = this.now + ms;
    for (;;) {
      const due = this.timers.filter((t) => t.at <= end).sort((a, b) => a.at - b.at || a.id - b.id);
      if (due.length === 0) {
        break;
      }
      const timer = due[0];
      this.timers = this.timers.filter((t) => t !== timer);
      // A timer that fell due while the clock was moved by hand (a slow
      // send) fires late, as a browser's would; time never runs back.
      this.now = Math.max(this.now, timer.at);
      timer.fn();
    }
    this.now = Math.max(this.now, end);
  }
}

// One media query list per query text; the test flips `matches` through
// page.setMedia, which tells the page's listeners like a browser would.
class FakeMediaQueryList extends FakeEventTarget {
  constructor(media) {
    super();
    this.media = media;
    this.matches = false;
  }
}

// WebSocket stand-in; the test plays the network through serverOpen,
// serverClose and serverError.
function makeFakeWebSocketClass(sockets, clock) {
  class FakeWebSocket {
    constructor(url) {
      this.url = url;
      this.readyState = FakeWebSocket.CONNECTING;
      this.bufferedAmount = 0;
      // Each message as the state it carries (a frame's "seq" left out, so
      // equal states read equal), and as it went on the wire.
      this.sent = [];
      this.wire = [];
      // The fake clock's time of each send, and of when it returned.
      this.sentAt = [];
      this.leftAt = [];
      // How long a send takes on the page's clock, in ms, or a function of
      // the send's index giving it: the clock moves inside send, no timer
      // runs meanwhile.
      this.sendTakes = 0;
      this.closeCalls = 0;
      this.onopen = null;
      this.onclose = null;
      this.onerror = null;
      this.onmessage = null;
      sockets.push(this);
    }

    send(text) {
      if (this.readyState !== FakeWebSocket.OPEN) {
        throw new Error('InvalidStateError: send while not open');
      }
      this.wire.push(text);
      this.sent.push(typeof text === 'string' ? text.replace(SEQ_MEMBER, '}') : text);
      this.sentAt.push(clock.now);
      const takes = typeof this.sendTakes === 'function' ? this.sendTakes(this.sent.length - 1) : this.sendTakes;
      clock.now += takes || 0;
      this.leftAt.push(clock.now);
    }

    close() {
      this.closeCalls += 1;
      if (this.readyState < FakeWebSocket.CLOSING) {
        this.readyState = FakeWebSocket.CLOSING;
      }
    }

    serverOpen() {
      this.readyState = FakeWebSocket.OPEN;
      if (this.onopen) {
        this.onopen({ type: 'open' });
      }
    }

    serverClose(code = 1006, reason = '') {
      this.readyState = FakeWebSocket.CLOSED;
      if (this.onclose) {
        this.onclose({ type: 'close', code, reason });
      }
    }

    serverError() {
      if (this.onerror) {
        this.onerror({ type: 'error' });
      }
    }

    serverMessage(data) {
      if (this.onmessage) {
        this.onmessage({ type: 'message', data });
      }
    }
  }
  FakeWebSocket.CONNECTING = 0;
  FakeWebSocket.OPEN = 1;
  FakeWebSocket.CLOSING = 2;
  FakeWebSocket.CLOSED = 3;
  return FakeWebSocket;
}

// Elements with ids taken from the real index.html, so the page's slots are
// the ones the skeleton really has.
function skeletonIds() {
  const html = fs.readFileSync(path.join(WEB_DIR, 'index.html'), 'utf8');
  return Array.from(html.matchAll(/\sid="([^"]+)"/g), (m) => m[1]);
}

function createPage(options = {}) {
  const opts = Object.assign({ protocol: 'http:', host: '192.168.0.10:8765', skeleton: false }, options);
  const clock = new FakeClock();
  const sockets = [];
  const frames = [];
  const document = new FakeDocument();
  const windowTarget = new FakeEventTarget();
  const mediaLists = new Map();
  const mediaList = (query) => {
    if (!mediaLists.has(query)) {
      mediaLists.set(query, new FakeMediaQueryList(query));
    }
    return mediaLists.get(query);
  };

  const context = {
    console,
    Math,
    JSON,
    document,
    location: { protocol: opts.protocol, host: opts.host, hostname: opts.host.split(':')[0] },
    WebSocket: makeFakeWebSocketClass(sockets, clock),
    setTimeout: (fn, ms) => clock.setTimeout(fn, ms),
    clearTimeout: (id) => clock.clearTimeout(id),
    requestAnimationFrame: (cb) => {
      frames.push(cb);
      return frames.length;
    },
    // The page's clock is the fake one: timers and performance.now agree.
    performance: { now: () => clock.now },
    matchMedia: mediaList,
    addEventListener: (type, fn) => windowTarget.addEventListener(type, fn),
    removeEventListener: (type, fn) => windowTarget.removeEventListener(type, fn),
  };
  // `storage`: a Map standing for localStorage ('throws' for one that
  // refuses every use); `navigator`: the object the page sees, if any.
  if (opts.storage === 'throws') {
    Object.defineProperty(context, 'localStorage', {
      get() {
        throw new Error('SecurityError: storage is disabled');
      },
    });
  } else if (opts.storage) {
    const map = opts.storage;
    context.localStorage = {
      getItem: (key) => (map.has(key) ? map.get(key) : null),
      setItem: (key, value) => { map.set(key, String(value)); },
      removeItem: (key) => { map.delete(key); },
    };
  }
  if (opts.navigator) {
    context.navigator = opts.navigator;
  }
  if (opts.RTCPeerConnection) {
    // Only pages that ask for it have WebRTC.
    context.RTCPeerConnection = opts.RTCPeerConnection;
  }
  if (opts.fetch) {
    // Only pages that ask for it get fetch, on the fake clock's time.
    context.fetch = (...args) => opts.fetch(...args);
  }
  context.window = context;
  vm.createContext(context);

  if (opts.skeleton) {
    for (const id of skeletonIds()) {
      const element = document.createElement('div');
      element.id = id;
      document.body.appendChild(element);
    }
    if (document.getElementById('link-dot')) {
      document.getElementById('link-dot').setAttribute('data-status', 'connecting');
    }
  }

  const page = {
    context,
    clock,
    sockets,
    document,
    window: windowTarget,
    get RC() {
      return context.RC;
    },
    load(...files) {
      for (const file of files) {
        const source = fs.readFileSync(path.join(WEB_DIR, file), 'utf8');
        vm.runInContext(source, context, { filename: file });
      }
      return page;
    },
    // Every script of the page, in index.html's order.
    loadPage() {
      return page.load(...pageScripts());
    },
    // Moves the clock on to `time`, running the timers due by then.
    at(time) {
      if (time > clock.now) {
        clock.advance(time - clock.now);
      }
      return page;
    },
    // Runs one animation frame at `timestamp` (the clock moves on to it
    // first): every callback queued so far gets it.
    frame(timestamp) {
      page.at(timestamp);
      const due = frames.splice(0, frames.length);
      for (const cb of due) {
        cb(timestamp);
      }
      return due.length;
    },
    pendingFrames() {
      return frames.length;
    },
    setVisibility(state) {
      document.visibilityState = state;
      document.dispatch('visibilitychange', {});
    },
    // Sets whether a media query matches and tells its listeners.
    setMedia(query, matches) {
      const list = mediaList(query);
      list.matches = matches;
      list.dispatch('change', { matches, media: query });
    },
    mediaQueries() {
      return Array.from(mediaLists.keys());
    },
    fireLoaded() {
      document.readyState = 'interactive';
      document.dispatch('DOMContentLoaded', {});
    },
    lastSocket() {
      return sockets[sockets.length - 1];
    },
  };
  return page;
}

// A 2D context that records every call and property write, for the thumb
// worker's canvases and sprites.
class FakeContext2D {
  constructor(canvas) {
    this.canvas = canvas;
    this.calls = [];
  }

  record(name, args) {
    this.calls.push([name, ...args]);
  }
}
for (const name of ['beginPath', 'arc', 'fill', 'stroke', 'clearRect', 'drawImage', 'fillRect']) {
  FakeContext2D.prototype[name] = function (...args) {
    this.record(name, args);
  };
}
for (const name of ['fillStyle', 'strokeStyle', 'lineWidth', 'shadowColor', 'shadowBlur', 'shadowOffsetX', 'shadowOffsetY']) {
  Object.defineProperty(FakeContext2D.prototype, name, {
    get() {
      return this['_' + name];
    },
    set(value) {
      this['_' + name] = value;
      this.record('set ' + name, [value]);
    },
  });
}

class FakeCanvas {
  constructor(width, height) {
    this.width = width;
    this.height = height;
    this.context = null;
  }

  getContext(kind) {
    if (kind !== '2d') {
      throw new Error('only 2d');
    }
    if (!this.context) {
      this.context = new FakeContext2D(this);
    }
    return this.context;
  }
}

// Runs `file` as a dedicated worker would: its own global (no window), with
// OffscreenCanvas, postMessage and animation frames (unless `frames` is
// false) or timers, all on a hand-driven clock.
function createWorker(file, options = {}) {
  const opts = Object.assign({ frames: true }, options);
  const clock = new FakeClock();
  const frames = [];
  const posted = [];
  const sprites = [];
  const context = {
    console,
    Math,
    JSON,
    setTimeout: (fn, ms) => clock.setTimeout(fn, ms),
    clearTimeout: (id) => clock.clearTimeout(id),
    postMessage: (data) => posted.push(data),
    OffscreenCanvas: class extends FakeCanvas {
      constructor(width, height) {
        super(width, height);
        sprites.push(this);
      }
    },
  };
  if (opts.frames) {
    context.requestAnimationFrame = (cb) => {
      frames.push(cb);
      return frames.length;
    };
  }
  context.self = context;
  vm.createContext(context);
  vm.runInContext(fs.readFileSync(path.join(WEB_DIR, file), 'utf8'), context, { filename: file });
  const worker = {
    context,
    clock,
    posted,
    sprites,
    // Delivers a message from the page.
    message(data) {
      context.onmessage({ data });
      return worker;
    },
    // Runs the animation frames queued so far; how many there were.
    frame() {
      const due = frames.splice(0, frames.length);
      for (const cb of due) {
        cb(clock.now);
      }
      return due.length;
    },
    pendingFrames() {
      return frames.length;
    },
  };
  return worker;
}

// A state object with the page's interface, recording every write.
function recordingState() {
  const state = {
    axes: [0, 0, 0, 0, 0, 0, 0, 0],
    buttons: 0,
    writes: [],
    setAxis(index, value) {
      state.axes[index] = value;
      state.writes.push(['axis', index, value]);
    },
    setButton(index, pressed) {
      if (pressed) {
        state.buttons |= 1 << index;
      } else {
        state.buttons &= ~(1 << index);
      }
      state.writes.push(['button', index, pressed]);
    },
    commit() {
      state.writes.push(['commit']);
    },
  };
  return state;
}

// Parses a frame the way the server's parser demands it: exact layout, eight
// fixed-point axes with four decimals, an unsigned 32-bit mask.
// A state frame; on the wire every one the page builds carries its
// sequence number after the mask.
const FRAME_PATTERN = /^\{"type":"state","axes":\[(-?\d\.\d{4}(?:,-?\d\.\d{4}){7})\],"buttons":(\d{1,10})(?:,"seq":(\d{1,10}))?\}$/;
const SEQ_MEMBER = /,"seq":\d+\}$/;

function parseFrame(text) {
  const m = FRAME_PATTERN.exec(text);
  if (!m) {
    throw new Error('not a well-formed state frame: ' + text);
  }
  const axes = m[1].split(',').map(Number);
  const buttons = Number(m[2]);
  if (buttons > 4294967295 || axes.some((a) => a < -1 || a > 1)) {
    throw new Error('frame out of range: ' + text);
  }
  return { axes, buttons };
}

// The sequence number a frame carries.
function frameSeq(text) {
  const m = FRAME_PATTERN.exec(text);
  if (!m) {
    throw new Error('not a well-formed state frame: ' + text);
  }
  if (m[3] === undefined) {
    throw new Error('a state frame without "seq": ' + text);
  }
  return Number(m[3]);
}

// An element of a loaded page by id.
function byId(page, id) {
  return page.document.getElementById(id);
}

// The gate of the stick in `slotId`, laid out as a 200 x 200 box at the
// origin, so tests can place fingers in its coordinates.
function stickGate(page, slotId) {
  const gate = byId(page, slotId).byClass('stick-gate')[0];
  gate.box = { left: 0, top: 0, width: 200, height: 200 };
  return gate;
}

module.exports = { byId, stickGate, createPage, createWorker, FakeCanvas, recordingState, parseFrame, frameSeq, pageScripts, scriptsBefore, FRAME_PATTERN, WEB_DIR };
