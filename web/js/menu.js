/* The MENU: the radio's stick mode (which stick carries the throttle), the
 * vibration switch and, where the browser has no fullscreen for pages, how
 * to get it from the home screen. The choices are kept in storage. */
(function (window) {
  'use strict';

  var RC = window.RC = window.RC || {};

  // What each stick drives in a radio mode: `sticks` (the layout's, mode 2)
  // with, where the mode says so, the vertical axes of the two sticks traded.
  function sticksFor(sticks, mode) {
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

  function modeOption(options, value) {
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

  // `layout` is the page's LAYOUT; `asOneChange(change)` runs a change with
  // no half-made state going out in between. The pilot's choices from
  // earlier visits are read at once.
  function Menu(layout, asOneChange) {
    this.layout = layout;
    this.asOneChange = asOneChange;
    // The page's sticks, in the layout's order, once built.
    this.sticks = [];
    var modes = layout.radioMode.options;
    // The mode the sticks drive now, and the one the pilot chose: a change
    // made with a finger on a stick waits until both sticks are let go, so
    // nothing under a finger jumps.
    this.wanted = modeOption(modes, RC.prefs.read(layout.radioMode.key, optionValues(modes), modes[0].value));
    this.current = this.wanted;
    RC.haptics.enabled = RC.prefs.read(layout.vibration.key, ['on', 'off'], 'on') === 'on';
  }

  // What the sticks drive in the current mode.
  Menu.prototype.stickLayout = function () {
    return sticksFor(this.layout.sticks, this.current);
  };

  // Takes the chosen mode once no stick is held.
  Menu.prototype.applyRadioMode = function () {
    var self = this;
    if (this.wanted === this.current || this.sticks.some(function (s) { return s.held; })) {
      return;
    }
    var layout = sticksFor(this.layout.sticks, this.wanted);
    // The throttle keeps its value, whichever stick it moves to.
    var throttle = 0;
    this.sticks.forEach(function (stick) {
      if (stick.latchY) {
        throttle = stick.y;
      }
    });
    this.current = this.wanted;
    this.asOneChange(function () {
      self.sticks.forEach(function (stick, i) {
        stick.assign(layout[i], layout[i].latchY ? throttle : 0);
      });
    });
  };

  Menu.prototype.chooseRadioMode = function (value) {
    this.wanted = modeOption(this.layout.radioMode.options, value);
    RC.prefs.write(this.layout.radioMode.key, this.wanted.value);
    this.applyRadioMode();
  };

  // The MENU button and its panel, in `slotElement`.
  Menu.prototype.build = function (slotElement, panels) {
    var self = this;
    var layout = this.layout;
    var config = layout.menu;
    slotElement.appendChild(new RC.PanelToggle(panels, config).root);
    var panel = RC.makeElement('div', 'dropdown-panel menu-panel');
    var settings = RC.makeElement('div', 'menu-column');
    settings.appendChild(new RC.SettingChoice(layout.radioMode, this.wanted.value, function (value) {
      self.chooseRadioMode(value);
    }).root);
    var vibration = layout.vibration;
    settings.appendChild(new RC.SettingSwitch(vibration, RC.haptics.enabled, function (on) {
      RC.haptics.enabled = on;
      RC.prefs.write(vibration.key, on ? 'on' : 'off');
    }).root);
    panel.appendChild(settings);
    if (!RC.fullscreenAvailable()) {
      var note = RC.makeElement('div', 'menu-column menu-note');
      note.appendChild(RC.makeElement('div', 'dropdown-title', layout.homeScreen.title));
      note.appendChild(RC.makeElement('p', 'note-text', layout.homeScreen.text));
      panel.appendChild(note);
    }
    panels.subscribe(function (current) {
      panel.classList.toggle('is-open', current === config.name);
    });
    slotElement.appendChild(panel);
  };

  RC.Menu = Menu;
})(window);
