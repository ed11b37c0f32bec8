/* The controller page: the fixed index map, the shared state, the controls
 * built from the map, the send path (from the input handler, paced by
 * RC.Pacer, with a timer for keep-alives) and the link indicator. */
(function (window) {
  'use strict';

  var RC = window.RC = window.RC || {};
  var document = window.document;

  // Far below the server's 800 ms inactivity window: a radio held still must
  // not be taken for a dead one.
  var KEEPALIVE_MS = 100;

  // Which control drives which axis and bit. Games rely on these indices;
  // the page gives them no meaning.
  var LAYOUT = {
    sticks: [
      { slot: 'stick-left', axisX: 0, axisY: 1, latchY: true, initialY: 1, label: 'THR / YAW' },
      { slot: 'stick-right', axisX: 2, axisY: 3, latchY: false, initialY: 0, label: 'PITCH / ROLL' }
    ],
    corners: [
      { slot: 'corner-left', button: 0, label: 'L1', variant: 'momentary-corner momentary-corner-left' },
      { slot: 'corner-right', button: 1, label: 'R1', variant: 'momentary-corner momentary-corner-right' }
    ],
    face: {
      slot: 'face-row',
      buttons: [
        { button: 2, label: 'A', variant: 'momentary-face momentary-face-a' },
        { button: 3, label: 'B', variant: 'momentary-face momentary-face-b' }
      ]
    },
    reset: { slot: 'reset-slot', button: 4, label: 'REINICIAR', variant: 'momentary-reset' },
    menu: { slot: 'menu-slot', name: 'menu', label: 'MENU', variant: 'foot-btn-menu' },
    selectors: [
      {
        slot: 'mode-slot',
        name: 'mode',
        title: 'MODO DE VOO',
        selected: 0,
        options: [
          { label: 'ACRO', tag: 'FPV', button: 5 },
          { label: 'ANGLE', tag: 'EST\u00c1VEL', button: 6 },
          { label: 'HORIZON', tag: 'MISTO', button: 7 },
          { label: 'TURTLE', tag: 'RESGATE', button: 8 }
        ]
      },
      {
        slot: 'hud-slot',
        name: 'hud',
        title: 'HUD NA TELA',
        prefix: 'HUD',
        selected: 1,
        options: [
          { label: 'RACING', tag: 'PISTA', button: 9 },
          { label: 'NORMAL', tag: 'PADR\u00c3O', button: 10 },
          { label: 'NENHUM', tag: 'LIMPO', button: 11 }
        ]
      }
    ],
    gps: { slot: 'gps-slot', button: 12, onLabel: 'GPS \u25cf FIX', offLabel: 'GPS \u25cb OFF', initial: false },
    fullscreen: { slot: 'fullscreen-slot' },
    // The radio's stick mode, the pilot's own choice: which stick carries
    // the throttle. The sticks above are mode 2; in mode 1 they trade their
    // vertical axes (and captions). The axis indices the games read never
    // change with the mode.
    radioMode: {
      key: 'radioMode',
      title: 'MODO DO R\u00c1DIO',
      variant: 'setting-radio-mode',
      options: [
        { value: '2', label: 'MODO 2', tag: 'THR \u00c0 ESQUERDA' },
        { value: '1', label: 'MODO 1', tag: 'THR \u00c0 DIREITA', swapY: true, labels: ['PITCH / YAW', 'THR / ROLL'] }
      ]
    },
    vibration: { key: 'vibration', label: 'VIBRA\u00c7\u00c3O', onLabel: 'LIGADA', offLabel: 'DESLIGADA', variant: 'setting-vibration' },
    // Shown in the menu where the browser has no fullscreen for pages
    // (iPhone): a page opened from the home screen has no browser bars.
    homeScreen: {
      title: 'TELA CHEIA',
      text: 'Toque em Compartilhar e depois em \u201cAdicionar \u00e0 Tela de In\u00edcio\u201d. ' +
        'Aberto pelo \u00edcone da tela de in\u00edcio, o r\u00e1dio ocupa a tela inteira.'
    }
  };

  // The layout that only shows the rotate hint (the same query as the style
  // sheet's): nothing may stay held while the controls cannot be seen.
  var HINT_ONLY_QUERY = '(orientation: portrait) and (max-width: 700px)';

  var LINK_TEXTS = { open: 'CONECTADO', closed: 'SEM SINAL', refused: 'C\u00d3DIGO' };
  var LINK_TEXT_OTHER = 'CONECTANDO';

  // The round trip shown after the link text: a no-store fetch of the
  // discovery answer, timed every RTT_INTERVAL_MS while connected.
  var RTT_INTERVAL_MS = 2000;
  var RTT_AMBER_MS = 80;
  var RTT_RED_MS = 150;

  var axes = [];
  for (var i = 0; i < RC.AXIS_COUNT; i++) {
    axes.push(0);
  }
  // Bits of the momentary buttons: a press of one is kept for the wire
  // until a frame has carried it, so a tap shorter than a tick is not lost.
  var MOMENTARY_MASK = (function () {
    var all = LAYOUT.corners.concat(LAYOUT.face.buttons, [LAYOUT.reset]);
    var mask = 0;
    for (var k = 0; k < all.length; k++) {
      mask |= 1 << all[k].button;
    }
    return mask;
  })();

  var state = {
    axes: axes,
    buttons: 0,
    // Momentary presses not yet carried by a frame.
    taps: 0,
    setAxis: function (index, value) {
      state.axes[index] = value;
    },
    setButton: function (index, pressed) {
      if (pressed) {
        state.buttons |= 1 << index;
        state.taps |= (1 << index) & MOMENTARY_MASK;
      } else {
        state.buttons &= ~(1 << index);
      }
    },
    // The buttons as the next frame carries them: a tap shorter than a tick
    // is still down in it.
    mask: function () {
      return state.buttons | state.taps;
    },
    // The tap rule, its only home: a press stays in the mask until a frame
    // has carried it (one went out with it, or the last one already had
    // it); a socket too full to take the frame keeps it for the next tick;
    // with the link closed (or the page hidden) it is dropped like
    // everything else. `outcome` is the link's word for the frame built
    // with `mask`; true if what is left still has to go out (the release
    // after a tap).
    settleTaps: function (outcome, mask) {
      if (state.taps === 0 || outcome === RC.Link.FULL) {
        return false;
      }
      state.taps = 0;
      return outcome !== RC.Link.CLOSED && state.buttons !== mask;
    },
    // Controls call this once a change is complete (both axes of a stick,
    // every bit of a selector), so no half-made state goes out.
    commit: function () {
      if (state.onCommit) {
        state.onCommit();
      }
    },
    onCommit: null
  };

  var panels = new RC.PanelGroup();

  function slot(id) {
    return document.getElementById(id);
  }

  function fullscreenElement() {
    return document.fullscreenElement || document.webkitFullscreenElement || null;
  }

  // iPhone Safari has no fullscreen interface for pages: no button there.
  function fullscreenAvailable() {
    var root = document.documentElement;
    if (root.requestFullscreen) {
      return document.fullscreenEnabled !== false;
    }
    if (root.webkitRequestFullscreen) {
      return document.webkitFullscreenEnabled !== false;
    }
    return false;
  }

  function toggleFullscreen() {
    var result;
    try {
      if (fullscreenElement()) {
        if (document.exitFullscreen) {
          result = document.exitFullscreen();
        } else if (document.webkitExitFullscreen) {
          document.webkitExitFullscreen();
        }
      } else {
        var root = document.documentElement;
        if (root.requestFullscreen) {
          result = root.requestFullscreen();
        } else if (root.webkitRequestFullscreen) {
          root.webkitRequestFullscreen();
        }
      }
    } catch (err) {
      // Refused: the radio works the same without fullscreen.
    }
    if (result && typeof result.catch === 'function') {
      result.catch(function () {});
    }
  }

  // The icon is drawn by the style sheet (four corner marks that point out,
  // or in while fullscreen), never a font glyph that may be missing.
  function buildFullscreenButton(slotElement) {
    var button = RC.makeElement('button', 'foot-btn foot-btn-icon');
    button.type = 'button';
    button.title = 'Tela cheia';
    button.appendChild(RC.makeElement('span', 'fullscreen-icon'));
    if (!fullscreenAvailable()) {
      slotElement.hidden = true;
      return button;
    }

    function sync() {
      button.classList.toggle('is-on', !!fullscreenElement());
    }

    RC.bindTap(button, toggleFullscreen);
    document.addEventListener('fullscreenchange', sync);
    document.addEventListener('webkitfullscreenchange', sync);
    sync();
    return button;
  }

  // What each stick drives in a radio mode: LAYOUT.sticks with, where the
  // mode says so, the vertical axes of the two sticks traded.
  function sticksFor(mode) {
    var sticks = LAYOUT.sticks;
    return sticks.map(function (stick, i) {
      var vertical = mode.swapY ? sticks[sticks.length - 1 - i] : stick;
      return {
        axisX: stick.axisX,
        axisY: vertical.axisY,
        latchY: vertical.latchY,
        initialY: vertical.initialY,
        label: mode.labels ? mode.labels[i] : stick.label
      };
    });
  }

  function modeOption(value) {
    var options = LAYOUT.radioMode.options;
    for (var i = 0; i < options.length; i++) {
      if (options[i].value === value) {
        return options[i];
      }
    }
    return options[0];
  }

  function optionValues(options) {
    return options.map(function (o) { return o.value; });
  }

  // Runs `change` as one change: no half-made state goes out in between.
  function asOneChange(change) {
    var onCommit = state.onCommit;
    state.onCommit = null;
    try {
      change();
    } finally {
      state.onCommit = onCommit;
    }
    state.commit();
  }

  var sticks = [];
  // The mode the sticks drive now, and the one the pilot chose: a change
  // made with a finger on a stick waits until both sticks are let go, so
  // nothing under a finger jumps.
  var radioMode = null;
  var wantedMode = null;

  function applyRadioMode() {
    if (wantedMode === radioMode || sticks.some(function (s) { return s.held; })) {
      return;
    }
    var layout = sticksFor(wantedMode);
    // The throttle keeps its value, whichever stick it moves to.
    var throttle = 0;
    sticks.forEach(function (stick) {
      if (stick.latchY) {
        throttle = stick.y;
      }
    });
    radioMode = wantedMode;
    asOneChange(function () {
      sticks.forEach(function (stick, i) {
        stick.assign(layout[i], layout[i].latchY ? throttle : 0);
      });
    });
  }

  function chooseRadioMode(value) {
    wantedMode = modeOption(value);
    RC.prefs.write(LAYOUT.radioMode.key, wantedMode.value);
    applyRadioMode();
  }

  // The menu: the radio mode, the vibration switch and, where the browser
  // has no fullscreen for pages, how to get it from the home screen.
  function buildMenu(slotElement) {
    var config = LAYOUT.menu;
    slotElement.appendChild(new RC.PanelToggle(panels, config).root);
    var panel = RC.makeElement('div', 'dropdown-panel menu-panel');
    var settings = RC.makeElement('div', 'menu-column');
    var modeConfig = LAYOUT.radioMode;
    settings.appendChild(new RC.SettingChoice(modeConfig, wantedMode.value, chooseRadioMode).root);
    var vibration = LAYOUT.vibration;
    settings.appendChild(new RC.SettingSwitch(vibration, RC.haptics.enabled, function (on) {
      RC.haptics.enabled = on;
      RC.prefs.write(vibration.key, on ? 'on' : 'off');
    }).root);
    panel.appendChild(settings);
    if (!fullscreenAvailable()) {
      var note = RC.makeElement('div', 'menu-column menu-note');
      note.appendChild(RC.makeElement('div', 'dropdown-title', LAYOUT.homeScreen.title));
      note.appendChild(RC.makeElement('p', 'note-text', LAYOUT.homeScreen.text));
      panel.appendChild(note);
    }
    panels.subscribe(function (current) {
      panel.classList.toggle('is-open', current === config.name);
    });
    slotElement.appendChild(panel);
  }

  function build() {
    // The pilot's choices from earlier visits.
    wantedMode = modeOption(RC.prefs.read(LAYOUT.radioMode.key, optionValues(LAYOUT.radioMode.options),
      LAYOUT.radioMode.options[0].value));
    RC.haptics.enabled = RC.prefs.read(LAYOUT.vibration.key, ['on', 'off'], 'on') === 'on';
    radioMode = wantedMode;
    var layout = sticksFor(radioMode);
    LAYOUT.sticks.forEach(function (config, i) {
      var stick = new RC.Stick(state, {
        axisX: layout[i].axisX,
        axisY: layout[i].axisY,
        latchY: layout[i].latchY,
        initialY: layout[i].initialY,
        label: layout[i].label,
        onGrab: function () { panels.close(); },
        onRelease: applyRadioMode
      });
      sticks.push(stick);
      slot(config.slot).appendChild(stick.root);
    });
    LAYOUT.corners.forEach(function (config) {
      slot(config.slot).appendChild(new RC.MomentaryButton(state, config).root);
    });
    LAYOUT.face.buttons.forEach(function (config) {
      slot(LAYOUT.face.slot).appendChild(new RC.MomentaryButton(state, config).root);
    });
    slot(LAYOUT.reset.slot).appendChild(new RC.MomentaryButton(state, LAYOUT.reset).root);
    buildMenu(slot(LAYOUT.menu.slot));
    LAYOUT.selectors.forEach(function (config) {
      slot(config.slot).appendChild(new RC.SelectGroup(state, panels, config).root);
    });
    slot(LAYOUT.gps.slot).appendChild(new RC.ToggleButton(state, panels, LAYOUT.gps).root);
    var fullscreenSlot = slot(LAYOUT.fullscreen.slot);
    fullscreenSlot.appendChild(buildFullscreenButton(fullscreenSlot));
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

  // Times /api/ping while the link is open; one request at a time, and none
  // at all in a browser without fetch. The send loop is not involved.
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
    window.fetch('api/ping', { cache: 'no-store' }).then(function (response) {
      var ms = window.performance.now() - began;
      if (self.running && generation === self.generation && response.ok) {
        showRoundTrip(ms);
      }
      next();
      return response.text();
    }, next).catch(function () {});
  };

  // Lets go of everything a finger holds: sticks to centre (the latched
  // throttle keeps its value), momentary buttons up.
  // One change for all of them, so no half-released state goes out.
  function releaseAll() {
    asOneChange(RC.releasePointers);
  }

  function run() {
    var performance = window.performance;
    var pacer = new RC.Pacer();
    var lastSend = 0;
    // The state changed since the last tick went out.
    var dirty = false;
    // One timer wakes the loop: for a change the grid held back, or for the
    // next keep-alive. Nothing runs in between.
    var timer = null;
    var timerDue = 0;

    var meter = new RoundTripMeter();
    var prompt = null;
    var settleTimer = null;
    var accepted = '';
    var link = new RC.Link(function (status) {
      showStatus(status);
      if (status === 'open' && prompt && prompt.isOpen()) {
        // The field goes once the server has kept the link (a refusal
        // closes it right after it opened).
        window.clearTimeout(settleTimer);
        settleTimer = window.setTimeout(function () {
          settleTimer = null;
          if (link.isOpen()) {
            accepted = link.code();
            prompt.hide();
          }
        }, RC.PAIRING_SETTLE_MS);
      } else if (status === 'open') {
        // A code that opens without the field had been given by the
        // computer (the QR code, or typed before): refused, it changed.
        accepted = link.code();
      }
      if (status === 'open') {
        meter.start();
      } else {
        meter.stop();
      }
      // A new connection gets the current state at once, not a tick later.
      if (status === 'open' && !hidden()) {
        sendState(performance.now(), true);
        arm(performance.now());
      }
    });

    function hidden() {
      return document.visibilityState === 'hidden';
    }

    function sendState(now, force) {
      var mask = state.mask();
      var outcome = link.send(state.axes, mask, force);
      if (outcome === RC.Link.SENT) {
        lastSend = now;
      } else if (outcome === RC.Link.FULL) {
        // Held back by a full socket: the next grid line tries again.
        dirty = true;
      }
      if (state.settleTaps(outcome, mask)) {
        // The tap is out; the released button still has to follow.
        dirty = true;
      }
    }

    function tick(now) {
      dirty = false;
      sendState(now, now - lastSend >= KEEPALIVE_MS);
      pacer.ticked(performance.now());
    }

    // Sends now if the grid allows and something is due; then sets the
    // timer for whatever is left (a held-back change, the keep-alive).
    function pump() {
      if (!link.isOpen()) {
        // The state as it is goes out when the link opens.
        state.settleTaps(RC.Link.CLOSED, 0);
        dirty = false;
        return;
      }
      if (hidden()) {
        return;
      }
      var now = performance.now();
      if ((dirty || now - lastSend >= KEEPALIVE_MS) && now >= pacer.nextTickAt()) {
        tick(now);
      }
      arm(now);
    }

    function wake() {
      timer = null;
      pump();
    }

    // A timer that is already due no later than needed is left alone: it
    // looks again when it fires, so a stream of sends costs no timer churn.
    function arm(now) {
      if (hidden() || !link.isOpen()) {
        return;
      }
      var next = pacer.nextTickAt();
      var due = dirty ? next : lastSend + KEEPALIVE_MS;
      if (due < next) {
        due = next;
      }
      if (timer !== null) {
        if (timerDue <= due) {
          return;
        }
        window.clearTimeout(timer);
      }
      timerDue = due;
      // Whole milliseconds, rounded up: a timer never fires before its due
      // time, so it never wakes just to find nothing due yet.
      timer = window.setTimeout(wake, due > now ? Math.ceil(due - now) : 0);
    }

    // Every change goes out from the input handler that made it, as soon as
    // the grid allows: no waiting for a display frame.
    state.onCommit = function () {
      dirty = true;
      pump();
    };

    // Pairing (pairing.js): the code from the QR address, sent with every
    // connect; a refusal shows the field instead of retrying.
    if (RC.Pairing) {
      var pairing = new RC.Pairing(window);
      pairing.takeFromAddress();
      link.code = function () {
        return pairing.query();
      };
      // The last code the server let in: refused later, it was replaced.
      accepted = '';
      prompt = new RC.PairingPrompt(function (code) {
        pairing.remember(code);
        link.connect();
      });
      link.onRefused = function (closeCode, sent, reason) {
        window.clearTimeout(settleTimer);
        settleTimer = null;
        // A code the server turned down is not kept; a wait says nothing
        // about the code.
        if (closeCode !== RC.PAIRING_CLOSE_WAIT) {
          pairing.forget();
        }
        prompt.show(RC.pairingRefusalText(closeCode, sent, reason, accepted));
      };
      pairing.watchAddress(function () {
        link.connect();
      });
    }

    link.connect();

    // A hidden page sends nothing (its timers may be slowed to a crawl): let
    // go of everything at once instead of leaving it to the server's
    // inactivity timeout. Back in view, the current state goes out.
    document.addEventListener('visibilitychange', function () {
      if (hidden()) {
        releaseAll();
        state.settleTaps(RC.Link.CLOSED, 0);
        dirty = false;
        if (timer !== null) {
          window.clearTimeout(timer);
          timer = null;
        }
        link.sendNeutral();
      } else {
        state.onCommit();
      }
    });

    // In the hint-only layout the controls cannot be seen or lifted from:
    // let go of them; the released state goes out like any change.
    if (typeof window.matchMedia === 'function') {
      var hintOnly = window.matchMedia(HINT_ONLY_QUERY);
      var onLayout = function () {
        if (hintOnly.matches) {
          releaseAll();
        }
      };
      if (typeof hintOnly.addEventListener === 'function') {
        hintOnly.addEventListener('change', onLayout);
      } else if (typeof hintOnly.addListener === 'function') {
        hintOnly.addListener(onLayout);
      }
    }
  }

  function start() {
    build();
    run();
  }

  // No long-press menu, pinch or double-tap zoom may interrupt the radio.
  function prevent(event) {
    event.preventDefault();
  }
  document.addEventListener('contextmenu', prevent);
  document.addEventListener('gesturestart', prevent);
  document.addEventListener('dblclick', prevent);

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start);
  } else {
    start();
  }
})(window);
