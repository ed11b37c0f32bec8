/* Controller link: one WebSocket to /ws/controller on the host that served
 * the page, reopened by itself, carrying one compact state frame per tick.
 * A close code of the application range (4000-4999) is the server refusing
 * this controller (pairing): no retry until told to connect again. */
(function (window) {
  'use strict';

  var RC = window.RC = window.RC || {};

  var AXIS_COUNT = 8;
  var BUTTON_COUNT = 32;
  // A late snapshot is worthless: past this many waiting bytes, drop frames.
  var MAX_BUFFERED = 1024;
  // A socket that has not drained for this long is dead even if it still
  // reads as open (a Wi-Fi roam, a sleeping PC): give it up and reconnect.
  var STALL_MS = 1000;
  var RETRY_FIRST_MS = 500;
  var RETRY_MAX_MS = 4000;

  // WebSocket readyState values (fixed by the standard).
  var CONNECTING = 0;
  var OPEN = 1;

  function noop() {}

  // Four decimals with a "." whatever the locale; a tiny negative keeps its
  // sign (-0.0000) while zero of either sign reads 0.0000.
  function formatAxis(value) {
    var v = value;
    if (typeof v !== 'number' || v !== v) {
      v = 0;
    } else if (v > 1) {
      v = 1;
    } else if (v < -1) {
      v = -1;
    }
    return v.toFixed(4);
  }

  // Built by concatenation: no array per frame. Without the closing brace:
  // the sequence number, when there is one, goes after the mask.
  function encodeBody(axes, mask) {
    var text = '{"type":"state","axes":[';
    for (var i = 0; i < AXIS_COUNT; i++) {
      text += (i ? ',' : '') + formatAxis(axes == null ? undefined : axes[i]);
    }
    // >>> 0 gives the unsigned 32-bit value: bit 31 reads 2147483648.
    return text + '],"buttons":' + (mask >>> 0);
  }

  function encodeFrame(axes, mask, seq) {
    return encodeBody(axes, mask) + (seq === undefined ? '}' : ',"seq":' + (seq >>> 0) + '}');
  }

  // The number each state built carries on every path: per page load, from
  // 1, wrapping after 4294967295 to 0.
  var seqLast = 0;
  function nextSeq() {
    seqLast = (seqLast + 1) >>> 0;
    return seqLast;
  }

  var NEUTRAL_AXES = [0, 0, 0, 0, 0, 0, 0, 0];

  function isRefusal(code) {
    return code >= 4000 && code <= 4999;
  }

  function RCLink(onStatus) {
    this.onStatus = typeof onStatus === 'function' ? onStatus : noop;
    // The pairing to send, as query parameters ('code=K7M2QP' or
    // 'secret=...'; '' for none), asked at each connect.
    this.code = function () {
      return '';
    };
    // (close code, pairing sent, close reason)
    this.onRefused = noop;
    this.socket = null;
    this.retryDelay = RETRY_FIRST_MS;
    this.retryTimer = null;
    this.lastSent = '';
    this.hasSent = false;
    this.stallTimer = null;
    // A second path for the states (the data channel, rtc.js), or null:
    // { carries(): bool, trusted(): bool, send(axes, mask, seq): bool }.
    this.channel = null;
    // A text message from the server on the open socket.
    this.onMessage = noop;
    // The close code of the last connection the server closed.
    this.closeCode = 0;
  }

  RCLink.prototype.url = function () {
    var location = window.location;
    var scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
    var code = this.code();
    return scheme + location.host + '/ws/controller' + (code ? '?' + code : '');
  };

  RCLink.prototype.connect = function () {
    var current = this.socket;
    if (current && (current.readyState === CONNECTING || current.readyState === OPEN)) {
      return;
    }
    var self = this;
    this.onStatus('connecting');
    var sent = this.code();
    var socket;
    try {
      socket = new window.WebSocket(this.url());
    } catch (err) {
      // An address the browser refuses outright is handled like a refused
      // connection: report it and keep retrying.
      this.socket = null;
      this.onStatus('closed');
      this.scheduleRetry();
      return;
    }
    this.socket = socket;
    socket.onopen = function () {
      if (self.socket !== socket) {
        return;
      }
      self.retryDelay = RETRY_FIRST_MS;
      // The duplicate filter starts afresh: the first snapshot on a new
      // connection goes out even if it equals the old connection's last one.
      self.hasSent = false;
      self.onStatus('open');
    };
    socket.onclose = function (event) {
      // A socket that is no longer current says nothing about the link.
      if (self.socket !== socket) {
        return;
      }
      self.closeCode = event ? event.code : 0;
      if (event && isRefusal(event.code)) {
        self.socket = null;
        self.clearStall();
        self.retryDelay = RETRY_FIRST_MS;
        self.onStatus('refused');
        self.onRefused(event.code, sent, String(event.reason || ''));
        return;
      }
      self.drop();
    };
    socket.onerror = function () {
      try {
        socket.close();
      } catch (err) {
        // Already closing; the close event follows anyway.
      }
    };
    socket.onmessage = function (event) {
      if (self.socket === socket && typeof event.data === 'string') {
        self.onMessage(event.data);
      }
    };
  };

  // A control message of the page's own (not a state) on the open socket.
  RCLink.prototype.sendText = function (text) {
    if (!this.isOpen()) {
      return false;
    }
    this.socket.send(text);
    return true;
  };

  // Forgets the current socket and takes the usual retry path. The socket is
  // not waited for: one that does not drain may take a minute to close.
  RCLink.prototype.drop = function () {
    var socket = this.socket;
    this.socket = null;
    this.clearStall();
    if (socket && socket.readyState <= OPEN) {
      try {
        socket.close();
      } catch (err) {
        // Closing anyway.
      }
    }
    this.onStatus('closed');
    this.scheduleRetry();
  };

  RCLink.prototype.clearStall = function () {
    if (this.stallTimer !== null) {
      window.clearTimeout(this.stallTimer);
      this.stallTimer = null;
    }
  };

  // Called when a frame is dropped for back-pressure: if the socket is still
  // full a second later, it is not coming back.
  RCLink.prototype.watchStall = function () {
    if (this.stallTimer !== null) {
      return;
    }
    var self = this;
    var socket = this.socket;
    this.stallTimer = window.setTimeout(function () {
      self.stallTimer = null;
      if (self.socket === socket && socket.bufferedAmount > MAX_BUFFERED) {
        self.drop();
      }
    }, STALL_MS);
  };

  RCLink.prototype.scheduleRetry = function () {
    if (this.retryTimer !== null) {
      return;
    }
    var self = this;
    this.retryTimer = window.setTimeout(function () {
      self.retryTimer = null;
      self.connect();
    }, this.retryDelay);
    this.retryDelay = Math.min(this.retryDelay * 2, RETRY_MAX_MS);
  };

  RCLink.prototype.isOpen = function () {
    return !!this.socket && this.socket.readyState === OPEN;
  };

  RCLink.prototype.encode = function (axes, mask, seq) {
    return encodeFrame(axes, mask, seq);
  };

  // What became of a snapshot handed to `send`: it went out; it equals the
  // frame that last went out on this connection (so that frame carried it);
  // the socket was too full to take it; or there is no open socket.
  var SENT = 'sent';
  var UNCHANGED = 'unchanged';
  var FULL = 'full';
  var CLOSED = 'closed';

  // Encodes the snapshot once and says which of the four it came to. With a
  // channel that carries states, each goes there; the socket gets it too
  // while the channel is not trusted (no recent ack), and every forced one
  // (a keep-alive, the first on a connection), so the socket stays in use.
  RCLink.prototype.send = function (axes, mask, force) {
    if (!this.isOpen()) {
      return CLOSED;
    }
    // The frame as it would be without a number: what the duplicate test
    // compares.
    var body = encodeBody(axes, mask);
    var plain = body + '}';
    if (!force && this.hasSent && plain === this.lastSent) {
      return UNCHANGED;
    }
    var channel = this.channel && this.channel.carries() ? this.channel : null;
    var trusted = !!channel && channel.trusted();
    var seq = nextSeq();
    // The channel may skip a state (its buffer backed up): the socket then
    // carries it.
    var onChannel = !!channel && channel.send(axes, mask, seq);
    if (!onChannel || force || !trusted) {
      if (this.socket.bufferedAmount > MAX_BUFFERED) {
        this.watchStall();
        if (!onChannel) {
          seqLast = (seq - 1) >>> 0;  // it went nowhere: the number is free again
          return FULL;
        }
      } else {
        this.clearStall();
        this.socket.send(body + ',"seq":' + seq + '}');
      }
    }
    this.lastSent = plain;
    this.hasSent = true;
    return SENT;
  };

  // The release as the page hides: on the socket (the channel may be
  // throttled with the page), and on the channel too.
  RCLink.prototype.sendNeutral = function () {
    if (!this.isOpen()) {
      return;
    }
    var seq = nextSeq();
    if (this.channel && this.channel.carries()) {
      this.channel.send(NEUTRAL_AXES, 0, seq);
    }
    this.socket.send(encodeFrame(NEUTRAL_AXES, 0, seq));
    this.lastSent = encodeFrame(NEUTRAL_AXES, 0);
    this.hasSent = true;
  };

  RC.AXIS_COUNT = AXIS_COUNT;
  RC.formatAxis = formatAxis;
  RC.BUTTON_COUNT = BUTTON_COUNT;
  RCLink.SENT = SENT;
  RCLink.UNCHANGED = UNCHANGED;
  RCLink.FULL = FULL;
  RCLink.CLOSED = CLOSED;
  RC.Link = RCLink;
})(window);
