/* The controller page: the fixed index map, the shared state, the controls
 * built from the map, the send loop and the link indicator. */
(function (window) {
  'use strict';

  var RC = window.RC = window.RC || {};
  var document = window.document;

  var MAX_RATE_HZ = 120;
  var MIN_INTERVAL_MS = 1000 / MAX_RATE_HZ;
  // Browsers round frame timestamps to a tenth of a millisecond, so a
  // 120 Hz display's frames read 8.3 or 8.4 ms apart; a strict 8.33 ms test
  // would drop every other one. Ticks are counted on a 1/120 s grid with
  // this much slack: such a display keeps all its frames, faster ones are
  // still held to 120 per second.
  var TICK_SLACK_MS = 0.25;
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
    fullscreen: { slot: 'fullscreen-slot' }
  };

  var LINK_TEXTS = { open: 'CONECTADO', closed: 'SEM SINAL' };
  var LINK_TEXT_OTHER = 'CONECTANDO';

  var axes = [];
  for (var i = 0; i < RC.AXIS_COUNT; i++) {
    axes.push(0);
  }
  var state = {
    axes: axes,
    buttons: 0,
    setAxis: function (index, value) {
      state.axes[index] = value;
    },
    setButton: function (index, pressed) {
      if (pressed) {
        state.buttons |= 1 << index;
      } else {
        state.buttons &= ~(1 << index);
      }
    }
  };

  var panels = new RC.PanelGroup();

  function slot(id) {
    return document.getElementById(id);
  }

  function fullscreenElement() {
    return document.fullscreenElement || document.webkitFullscreenElement || null;
  }

  function buildFullscreenButton() {
    var button = RC.makeElement('button', 'foot-btn foot-btn-icon');
    button.type = 'button';
    button.title = 'Tela cheia';
    var icon = RC.makeElement('span', null, '');
    button.appendChild(icon);

    function sync() {
      var on = !!fullscreenElement();
      icon.textContent = on ? '\u26d7' : '\u26f6';
      button.classList.toggle('is-on', on);
    }

    function ignore() {}

    button.addEventListener('click', function () {
      var result;
      if (fullscreenElement()) {
        if (document.exitFullscreen) {
          result = document.exitFullscreen();
        } else if (document.webkitExitFullscreen) {
          document.webkitExitFullscreen();
        }
      } else {
        var root = document.documentElement;
        try {
          if (root.requestFullscreen) {
            result = root.requestFullscreen();
          } else if (root.webkitRequestFullscreen) {
            root.webkitRequestFullscreen();
          }
        } catch (err) {
          // Refused: the radio works the same without fullscreen.
        }
      }
      if (result && typeof result.catch === 'function') {
        result.catch(ignore);
      }
    });
    document.addEventListener('fullscreenchange', sync);
    document.addEventListener('webkitfullscreenchange', sync);
    sync();
    return button;
  }

  function build() {
    LAYOUT.sticks.forEach(function (config) {
      var stick = new RC.Stick(state, {
        axisX: config.axisX,
        axisY: config.axisY,
        latchY: config.latchY,
        initialY: config.initialY,
        label: config.label,
        onGrab: function () { panels.close(); }
      });
      slot(config.slot).appendChild(stick.root);
    });
    LAYOUT.corners.forEach(function (config) {
      slot(config.slot).appendChild(new RC.MomentaryButton(state, config).root);
    });
    LAYOUT.face.buttons.forEach(function (config) {
      slot(LAYOUT.face.slot).appendChild(new RC.MomentaryButton(state, config).root);
    });
    slot(LAYOUT.reset.slot).appendChild(new RC.MomentaryButton(state, LAYOUT.reset).root);
    slot(LAYOUT.menu.slot).appendChild(new RC.PanelToggle(panels, LAYOUT.menu).root);
    LAYOUT.selectors.forEach(function (config) {
      slot(config.slot).appendChild(new RC.SelectGroup(state, panels, config).root);
    });
    slot(LAYOUT.gps.slot).appendChild(new RC.ToggleButton(state, panels, LAYOUT.gps).root);
    slot(LAYOUT.fullscreen.slot).appendChild(buildFullscreenButton());
  }

  function showStatus(status) {
    var dot = slot('link-dot');
    var text = slot('link-text');
    if (dot) {
      dot.setAttribute('data-status', status);
    }
    if (text) {
      text.textContent = LINK_TEXTS.hasOwnProperty(status) ? LINK_TEXTS[status] : LINK_TEXT_OTHER;
    }
  }

  function run() {
    var link = new RC.Link(showStatus);
    link.connect();
    var lastTick = 0;
    var lastSend = 0;

    function frame(now) {
      // Ask for the next frame first, so the loop never stops while visible.
      window.requestAnimationFrame(frame);
      if (now - lastTick < MIN_INTERVAL_MS - TICK_SLACK_MS) {
        return;
      }
      // A tick taken a little early still counts a full interval after the
      // previous one, so the slack never adds up to more than 120 a second.
      lastTick = Math.max(now, lastTick + MIN_INTERVAL_MS);
      var force = now - lastSend >= KEEPALIVE_MS;
      if (link.send(state.axes, state.buttons, force)) {
        lastSend = now;
      }
    }
    window.requestAnimationFrame(frame);

    // Hidden pages get no animation frames: release everything at once
    // instead of leaving it to the server's inactivity timeout.
    document.addEventListener('visibilitychange', function () {
      if (document.visibilityState === 'hidden') {
        link.sendNeutral();
      }
    });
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
