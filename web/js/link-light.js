/* The link light in the footer: the dot, the link's word, the round trip
 * after it (a no-store fetch of /api/status, timed every RTT_INTERVAL_MS
 * while connected), the share of states lost that the same answer gives,
 * and whether the data channel carries the states. */
(function (window) {
  'use strict';

  var RC = window.RC = window.RC || {};
  var document = window.document;

  var LINK_TEXTS = { open: 'CONECTADO', closed: 'SEM SINAL', refused: 'C\u00d3DIGO' };
  var LINK_TEXT_OTHER = 'CONECTANDO';

  var RTT_INTERVAL_MS = 2000;
  var RTT_AMBER_MS = 80;
  var RTT_RED_MS = 150;
  // The share lost, graded as the window grades it (percent, one decimal).
  var LOSS_AMBER_PCT = 1;
  var LOSS_RED_PCT = 5;

  function slot(id) {
    return document.getElementById(id);
  }

  // Writes only what differs: an unchanged text or attribute costs the
  // browser nothing, a rewritten one a style and layout pass.
  function setText(el, text) {
    if (el.textContent !== text) {
      el.textContent = text;
    }
  }

  function setAttr(el, name, value) {
    if (el.getAttribute(name) !== value) {
      el.setAttribute(name, value);
    }
  }

  function showStatus(status) {
    var dot = slot('link-dot');
    var text = slot('link-text');
    if (dot) {
      setAttr(dot, 'data-status', status);
    }
    if (text) {
      setText(text, LINK_TEXTS.hasOwnProperty(status) ? LINK_TEXTS[status] : LINK_TEXT_OTHER);
    }
  }

  function rttGrade(ms) {
    return ms > RTT_RED_MS ? 'bad' : ms > RTT_AMBER_MS ? 'slow' : 'ok';
  }

  function showRoundTrip(ms) {
    var el = slot('link-rtt');
    if (!el) {
      return;
    }
    if (ms === null) {
      setText(el, '');
      setAttr(el, 'data-grade', '');
      return;
    }
    setText(el, ' \u00b7 ' + Math.round(ms) + ' ms');
    setAttr(el, 'data-grade', rttGrade(ms));
  }

  // " · perda 0,4%": the server's share of states lost over the last 10 s,
  // shown only when some were (a WebSocket alone loses none); null hides it.
  function showLoss(pct) {
    var el = slot('link-loss');
    if (!el) {
      return;
    }
    var tenths = typeof pct === 'number' && isFinite(pct) ? Math.round(pct * 10) : 0;
    if (tenths <= 0) {
      setText(el, '');
      setAttr(el, 'data-grade', '');
      return;
    }
    setText(el, ' \u00b7 perda ' + Math.floor(tenths / 10) + ',' + (tenths % 10) + '%');
    setAttr(el, 'data-grade', tenths > LOSS_RED_PCT * 10 ? 'bad' : tenths > LOSS_AMBER_PCT * 10 ? 'slow' : 'ok');
  }

  // " · UDP" while the data channel carries the states; nothing while the
  // WebSocket alone does (as in a browser without WebRTC).
  function showPath(viaChannel) {
    var el = slot('link-path');
    if (el) {
      setText(el, viaChannel ? ' \u00b7 UDP' : '');
      setAttr(el, 'data-path', viaChannel ? 'channel' : 'socket');
    }
  }

  // Times /api/status while the link is open; one request at a time, and
  // none at all in a browser without fetch. The send loop is not involved.
  // The figures are the driving controller's: this page's while it flies.
  function RoundTripMeter() {
    this.running = false;
    this.timer = null;
    this.generation = 0;
  }

  RoundTripMeter.prototype.start = function () {
    if (this.running || typeof window.fetch !== 'function' || !window.performance) {
      return;
    }
    this.running = true;
    this.measure(this.generation);
  };

  RoundTripMeter.prototype.stop = function () {
    this.running = false;
    this.generation += 1;  // an answer still on its way is not shown
    if (this.timer !== null) {
      window.clearTimeout(this.timer);
      this.timer = null;
    }
    showRoundTrip(null);
    showLoss(null);
  };

  RoundTripMeter.prototype.measure = function (generation) {
    var self = this;
    var began = window.performance.now();
    var next = function () {
      if (self.running && generation === self.generation) {
        self.timer = window.setTimeout(function () {
          self.timer = null;
          self.measure(generation);
        }, RTT_INTERVAL_MS);
      }
    };
    var current = function () {
      return self.running && generation === self.generation;
    };
    window.fetch('api/status', { cache: 'no-store' }).then(function (response) {
      var ms = window.performance.now() - began;
      if (current() && response.ok) {
        showRoundTrip(ms);
      }
      next();
      return response.ok ? response.json() : null;
    }, next).then(function (figures) {
      if (current() && figures && typeof figures === 'object') {
        showLoss(figures.lostPct);
      }
    }).catch(function () {});
  };

  RC.showLinkStatus = showStatus;
  RC.showLinkPath = showPath;
  RC.RoundTripMeter = RoundTripMeter;
})(window);
