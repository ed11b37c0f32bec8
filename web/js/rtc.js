/* The data channel: a second path for the states, where a lost packet costs
 * that one state instead of holding back every later one as TCP does. One
 * peer per controller connection, made once the connection is open; the
 * offer and the relay's answer travel on that connection. Anything that
 * goes wrong (no WebRTC, a refusal, no channel within CHANNEL_OPEN_MS, UDP
 * blocked) closes the peer, and the states go on the WebSocket alone.
 * Everything here runs on the page's one thread, from the link's callbacks,
 * the channel's events and timers. */
(function (window) {
  'use strict';

  var RC = window.RC = window.RC || {};

  var LABEL = 'flyvane-state';
  var PROTOCOL = 'flyvane-state-1';
  var STATE_BYTES = 24;
  var ACK_BYTES = 4;
  // A channel that does not open within this is given up for the connection.
  var CHANNEL_OPEN_MS = 5000;
  // The relay acks at most every 50 ms while states arrive; an ack older
  // than this and the channel is not trusted: the socket carries every
  // state too, so UDP stopping costs at most about this once.
  var ACK_FRESH_MS = 180;
  // The close code of a message too big: a relay that closes the socket
  // for the offer cannot take one, and is not offered another.
  var CLOSE_TOO_BIG = 1009;
  // A late snapshot is worthless: past this many waiting bytes (ten
  // states), the channel skips states rather than queue them.
  var MAX_BUFFERED = 10 * STATE_BYTES;

  function noop() {}

  function now() {
    return window.performance.now();
  }

  // An axis as a whole number of ten-thousandths, from the same four
  // decimals the WebSocket text carries, so both paths give the relay the
  // same value.
  function axisUnits(value) {
    return Math.round(parseFloat(RC.formatAxis(value)) * 10000);
  }

  // The compact state, 24 bytes little-endian: seq (uint32), the 8 axes
  // (int16, value x 10000), the button mask (uint32).
  function encodeCompact(axes, mask, seq) {
    var out = new ArrayBuffer(STATE_BYTES);
    var view = new DataView(out);
    view.setUint32(0, seq >>> 0, true);
    for (var i = 0; i < RC.AXIS_COUNT; i++) {
      view.setInt16(4 + 2 * i, axisUnits(axes == null ? undefined : axes[i]), true);
    }
    view.setUint32(20, mask >>> 0, true);
    return out;
  }

  // The newest seq the relay has from the channel; null for anything that
  // is not an ack. Its arrival is what counts: the relay acks only while
  // states reach it.
  function decodeAck(data) {
    // Told apart by its tag, not instanceof: a buffer may come from another
    // realm.
    if (Object.prototype.toString.call(data) !== '[object ArrayBuffer]' || data.byteLength !== ACK_BYTES) {
      return null;
    }
    return new DataView(data).getUint32(0, true);
  }

  // The signalling message of the relay on the controller socket: its kind
  // and SDP, or null for any other message.
  function readSignal(text) {
    var message;
    try {
      message = JSON.parse(text);
    } catch (err) {
      return null;
    }
    if (!message || typeof message !== 'object') {
      return null;
    }
    if (message.type === 'rtc-answer' && typeof message.sdp === 'string') {
      return { type: 'answer', sdp: message.sdp };
    }
    if (message.type === 'rtc-refused') {
      return { type: 'refused', reason: String(message.reason || '') };
    }
    return null;
  }

  // One peer for one controller connection. `sendText` puts a message on
  // that connection.
  function Peer(sendText) {
    this.sendText = sendText;
    this.pc = null;
    this.channel = null;
    this.closed = false;
    this.openTimer = null;
    // The offer went, and no answer or refusal has come yet.
    this.awaiting = false;
    this.lastAckAt = null;
    // Told when the path the states take changes: (trusted).
    this.onTrust = noop;
    this.trustTimer = null;
  }

  Peer.prototype.start = function () {
    var self = this;
    var pc;
    try {
      pc = new window.RTCPeerConnection({ iceServers: [] });
      this.pc = pc;
      this.channel = pc.createDataChannel(LABEL, { ordered: false, maxRetransmits: 0, protocol: PROTOCOL });
    } catch (err) {
      this.close();
      return;
    }
    var channel = this.channel;
    channel.binaryType = 'arraybuffer';
    channel.onopen = function () {
      window.clearTimeout(self.openTimer);
      self.openTimer = null;
    };
    channel.onclose = function () {
      self.close();
    };
    channel.onmessage = function (event) {
      var ack = decodeAck(event.data);
      if (ack !== null) {
        self.lastAckAt = now();
        self.watchTrust();
      }
    };
    pc.onconnectionstatechange = function () {
      if (pc.connectionState === 'failed' || pc.connectionState === 'closed') {
        self.close();
      }
    };
    this.openTimer = window.setTimeout(function () {
      self.openTimer = null;
      if (!self.carries()) {
        self.close();
      }
    }, CHANNEL_OPEN_MS);
    pc.createOffer().then(function (offer) {
      return pc.setLocalDescription(offer);
    }).then(function () {
      if (!self.closed) {
        self.awaiting = self.sendText(JSON.stringify({ type: 'rtc-offer', sdp: pc.localDescription.sdp }));
      }
    }).catch(function () {
      self.close();
    });
  };

  // A text from the relay; true if it was signalling.
  Peer.prototype.onSignal = function (text) {
    var signal = readSignal(text);
    if (!signal) {
      return false;
    }
    if (this.closed || !this.pc) {
      return true;
    }
    this.awaiting = false;
    if (signal.type === 'refused') {
      this.close();
      return true;
    }
    var self = this;
    this.pc.setRemoteDescription({ type: 'answer', sdp: signal.sdp }).catch(function () {
      self.close();
    });
    return true;
  };

  Peer.prototype.carries = function () {
    return !this.closed && !!this.channel && this.channel.readyState === 'open';
  };

  // The channel delivers: an ack came within ACK_FRESH_MS.
  Peer.prototype.trusted = function () {
    return this.carries() && this.lastAckAt !== null && now() - this.lastAckAt <= ACK_FRESH_MS;
  };

  // Tells the link light when the trust ends, without a poll per state.
  Peer.prototype.watchTrust = function () {
    var self = this;
    if (this.trustTimer === null) {
      this.onTrust(true);
    } else {
      window.clearTimeout(this.trustTimer);
    }
    this.trustTimer = window.setTimeout(function () {
      self.trustTimer = null;
      self.onTrust(false);
    }, ACK_FRESH_MS + 1);
  };

  // Sends the state on the channel unless its buffer is backed up; true if
  // it went.
  Peer.prototype.send = function (axes, mask, seq) {
    if (!this.carries() || this.channel.bufferedAmount > MAX_BUFFERED) {
      return false;
    }
    try {
      this.channel.send(encodeCompact(axes, mask, seq));
    } catch (err) {
      this.close();
      return false;
    }
    return true;
  };

  Peer.prototype.close = function () {
    if (this.closed) {
      return;
    }
    this.closed = true;
    window.clearTimeout(this.openTimer);
    this.openTimer = null;
    if (this.trustTimer !== null) {
      window.clearTimeout(this.trustTimer);
      this.trustTimer = null;
      this.onTrust(false);
    }
    try {
      if (this.channel) {
        this.channel.close();
      }
      if (this.pc) {
        this.pc.close();
      }
    } catch (err) {
      // Closing anyway.
    }
  };

  // The wiring for one RC.Link: a peer for each connection that opens,
  // closed when the connection closes. `onTrust(trusted)` follows the path.
  function DirectPath(link, onTrust) {
    this.link = link;
    this.peer = null;
    this.startTimer = null;
    // No more offers for this page load.
    this.givenUp = false;
    this.onTrust = typeof onTrust === 'function' ? onTrust : noop;
    var self = this;
    link.channel = {
      carries: function () { return !!self.peer && self.peer.carries(); },
      trusted: function () { return !!self.peer && self.peer.trusted(); },
      send: function (axes, mask, seq) { return !!self.peer && self.peer.send(axes, mask, seq); }
    };
    var previous = link.onMessage;
    link.onMessage = function (text) {
      if (!self.peer || !self.peer.onSignal(text)) {
        previous.call(link, text);
      }
    };
  }

  DirectPath.available = function () {
    return typeof window.RTCPeerConnection === 'function';
  };

  // The link's status: a new peer for each connection the server keeps (a
  // refused one is closed right after it opens), none otherwise.
  DirectPath.prototype.linkStatus = function (status) {
    var self = this;
    if (this.startTimer !== null) {
      window.clearTimeout(this.startTimer);
      this.startTimer = null;
    }
    if (this.peer) {
      if (this.peer.awaiting && status === 'closed' && this.link.closeCode === CLOSE_TOO_BIG) {
        this.givenUp = true;
      }
      this.peer.close();
      this.peer = null;
    }
    if (status !== 'open' || this.givenUp || !DirectPath.available()) {
      return;
    }
    this.startTimer = window.setTimeout(function () {
      self.startTimer = null;
      self.startPeer();
    }, RC.PAIRING_SETTLE_MS || 0);
  };

  DirectPath.prototype.startPeer = function () {
    var link = this.link;
    if (!link.isOpen()) {
      return;
    }
    this.peer = new Peer(function (text) { return link.sendText(text); });
    this.peer.onTrust = this.onTrust;
    this.peer.start();
  };

  RC.DirectPath = DirectPath;
  RC.encodeCompactState = encodeCompact;
  RC.readRtcSignal = readSignal;
  RC.RTC_LABEL = LABEL;
  RC.RTC_PROTOCOL = PROTOCOL;
  RC.RTC_CHANNEL_OPEN_MS = CHANNEL_OPEN_MS;
  RC.RTC_ACK_FRESH_MS = ACK_FRESH_MS;
})(window);
