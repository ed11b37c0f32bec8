/* The controller page: the fixed index map, the shared state, the controls
 * built from the map, and the send path (from the input handler, paced by
 * RC.Pacer, with a timer for keep-alives). Full screen, the MENU and the
 * link light have files of their own. */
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

  function build() {
    // The menu reads the pilot's choices from earlier visits.
    var menu = new RC.Menu(LAYOUT, asOneChange);
    var layout = menu.stickLayout();
    LAYOUT.sticks.forEach(function (config, i) {
      var stick = new RC.Stick(state, {
        axisX: layout[i].axisX,
        axisY: layout[i].axisY,
        latchY: layout[i].latchY,
        initialY: layout[i].initialY,
        label: layout[i].label,
        onGrab: function () { panels.close(); },
        onRelease: function () { menu.applyRadioMode(); }
      });
      menu.sticks.push(stick);
      slot(config.slot).appendChild(stick.root);
    });
    LAYOUT.corners.forEach(function (config) {
      slot(config.slot).appendChild(new RC.MomentaryButton(state, config).root);
    });
    LAYOUT.face.buttons.forEach(function (config) {
      slot(LAYOUT.face.slot).appendChild(new RC.MomentaryButton(state, config).root);
    });
    slot(LAYOUT.reset.slot).appendChild(new RC.MomentaryButton(state, LAYOUT.reset).root);
    menu.build(slot(LAYOUT.menu.slot), panels);
    LAYOUT.selectors.forEach(function (config) {
      slot(config.slot).appendChild(new RC.SelectGroup(state, panels, config).root);
    });
    slot(LAYOUT.gps.slot).appendChild(new RC.ToggleButton(state, panels, LAYOUT.gps).root);
    var fullscreenSlot = slot(LAYOUT.fullscreen.slot);
    fullscreenSlot.appendChild(RC.buildFullscreenButton(fullscreenSlot));
  }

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

    var meter = new RC.RoundTripMeter();
    var prompt = null;
    var settleTimer = null;
    var accepted = '';
    var direct = null;
    var link = new RC.Link(function (status) {
      RC.showLinkStatus(status);
      if (direct) {
        direct.linkStatus(status);
      }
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

    // The data channel beside the socket (rtc.js), where the browser has one.
    direct = new RC.DirectPath(link, RC.showLinkPath);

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
