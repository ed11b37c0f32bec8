/* Touch controls other than the sticks, and the pointer binding all touch
 * controls share. Controls write the page state by index only; what an axis
 * or bit means is the game's business. */
(function (window) {
  'use strict';

  var RC = window.RC = window.RC || {};
  var document = window.document;

  // How far a finger may travel between down and up and still count as a
  // tap on a selector or toggle, in CSS pixels.
  var TAP_SLOP_PX = 16;

  // Every pointer binding, so that all held controls can be let go at once.
  var bindings = [];

  // A touch screen gives no feel: where the browser can vibrate (not
  // iPhone Safari), a press, a changed selector and a toggle give a pulse
  // this long. Sticks never do: a pulse per move would buzz without end.
  var PULSE_MS = 10;

  // The pilot may switch the pulses off (the menu's VIBRAÇÃO).
  var haptics = { enabled: true };

  // Browsers refuse (and complain) before the page has had a tap, so none is
  // asked for until then; a browser without the interface is left alone.
  function pulse() {
    var navigator = window.navigator;
    if (!haptics.enabled || !navigator || typeof navigator.vibrate !== 'function') {
      return;
    }
    if (navigator.userActivation && !navigator.userActivation.hasBeenActive) {
      return;
    }
    try {
      navigator.vibrate(PULSE_MS);
    } catch (err) {
      // No pulse; the press itself is unaffected.
    }
  }

  function makeElement(tag, className, text) {
    var element = document.createElement(tag);
    if (className) {
      element.className = className;
    }
    if (text !== undefined && text !== null) {
      element.textContent = text;
    }
    return element;
  }

  function withVariant(base, variant) {
    return variant ? base + ' ' + variant : base;
  }

  // One button per option of `owner` (its label and tag), tapped to select
  // that option; kept in owner.items and placed in `container`.
  function appendOptionItems(owner, container) {
    owner.options.forEach(function (option, index) {
      var item = makeElement('button', 'dropdown-item');
      item.type = 'button';
      item.appendChild(makeElement('span', null, option.label));
      item.appendChild(makeElement('span', 'dropdown-tag', option.tag));
      bindTap(item, function () {
        owner.select(index);
      });
      owner.items.push(item);
      container.appendChild(item);
    });
  }

  // One pointer owns an element at a time, so separate fingers can hold
  // separate controls without taking each other's events. The owner is
  // forgotten before `up` runs, so the lost-capture event that follows a
  // normal release finds nothing to do and `up` runs once per press.
  function bindPointer(element, handlers) {
    var on = handlers || {};
    var owner = null;

    function release(event) {
      if (owner === null || event.pointerId !== owner) {
        return;
      }
      owner = null;
      element.classList.remove('is-active');
      if (on.up) {
        on.up(event);
      }
    }

    element.addEventListener('pointerdown', function (event) {
      if (owner !== null) {
        return;
      }
      owner = event.pointerId;
      element.classList.add('is-active');
      try {
        element.setPointerCapture(event.pointerId);
      } catch (err) {
        // Without capture the lost-capture path still cleans up.
      }
      if (on.down) {
        on.down(event);
      }
      event.preventDefault();
    });
    element.addEventListener('pointermove', function (event) {
      if (owner === null || event.pointerId !== owner) {
        return;
      }
      if (on.move) {
        on.move(event);
      }
      event.preventDefault();
    });
    element.addEventListener('pointerup', function (event) {
      release(event);
      event.preventDefault();
    });
    element.addEventListener('pointercancel', release);
    element.addEventListener('lostpointercapture', release);

    bindings.push(function letGo() {
      if (owner === null) {
        return;
      }
      var id = owner;
      owner = null;
      element.classList.remove('is-active');
      try {
        element.releasePointerCapture(id);
      } catch (err) {
        // Capture already gone.
      }
      if (on.up) {
        on.up(null);
      }
    });
  }

  // Lets go of every held control as if its finger had lifted; the finger
  // itself is ignored from then on, until it lifts and touches again.
  function releasePointers() {
    for (var i = 0; i < bindings.length; i++) {
      bindings[i]();
    }
  }

  // Selectors and toggles act on a completed tap by their own pointer: down
  // and up on the same control without sliding away. The browser's click is
  // not used for pointers, because it is not synthesised while another
  // finger holds a stick; a click with no pointer behind it (the keyboard)
  // still acts.
  function bindTap(element, action) {
    var owner = null;
    var startX = 0;
    var startY = 0;

    function slid(event) {
      var dx = (event.clientX - startX) || 0;
      var dy = (event.clientY - startY) || 0;
      return dx * dx + dy * dy > TAP_SLOP_PX * TAP_SLOP_PX;
    }

    function forget(event) {
      if (owner !== null && event.pointerId === owner) {
        owner = null;
      }
    }

    element.addEventListener('pointerdown', function (event) {
      if (owner !== null || (event.pointerType === 'mouse' && event.button)) {
        return;
      }
      owner = event.pointerId;
      startX = event.clientX;
      startY = event.clientY;
      try {
        // Up or cancel then always come here, wherever the finger lifts.
        element.setPointerCapture(event.pointerId);
      } catch (err) {
        // Without capture a finger lifted elsewhere just is not a tap.
      }
    });
    element.addEventListener('pointermove', function (event) {
      if (owner !== null && event.pointerId === owner && slid(event)) {
        owner = null;
      }
    });
    element.addEventListener('pointerup', function (event) {
      if (owner === null || event.pointerId !== owner) {
        return;
      }
      owner = null;
      event.preventDefault();
      if (!slid(event)) {
        action();
      }
    });
    element.addEventListener('pointercancel', forget);
    element.addEventListener('lostpointercapture', forget);
    element.addEventListener('click', function (event) {
      if (!event.detail) {
        action();
      }
    });
    bindings.push(function () {
      owner = null;
    });
  }

  function MomentaryButton(state, config) {
    var bit = config.button;
    this.root = makeElement('button', withVariant('momentary', config.variant));
    this.root.type = 'button';
    this.root.appendChild(makeElement('span', 'momentary-label', config.label));
    bindPointer(this.root, {
      down: function () {
        state.setButton(bit, true);
        state.commit();
        pulse();
      },
      up: function () {
        state.setButton(bit, false);
        state.commit();
      }
    });
  }

  function PanelGroup() {
    this.current = null;
    this.listeners = [];
  }

  PanelGroup.prototype.subscribe = function (listener) {
    this.listeners.push(listener);
  };

  PanelGroup.prototype.open = function (name) {
    var next = name === undefined ? null : name;
    if (next === this.current) {
      return;
    }
    this.current = next;
    var listeners = this.listeners.slice();
    for (var i = 0; i < listeners.length; i++) {
      listeners[i](next);
    }
  };

  PanelGroup.prototype.toggle = function (name) {
    if (name !== null && name !== undefined && name === this.current) {
      this.open(null);
    } else {
      this.open(name);
    }
  };

  PanelGroup.prototype.close = function () {
    this.open(null);
  };

  // The menu button: shows the open affordance of a settings panel; no bit.
  function PanelToggle(panels, config) {
    var name = config.name;
    var root = makeElement('button', withVariant('foot-btn', config.variant));
    root.type = 'button';
    root.appendChild(makeElement('span', null, config.label));
    bindTap(root, function () {
      panels.toggle(name);
    });
    panels.subscribe(function (current) {
      root.classList.toggle('is-open', current === name);
    });
    this.root = root;
  }

  // A one-hot switch with named positions: exactly one option's bit is set.
  function SelectGroup(state, panels, config) {
    var self = this;
    this.state = state;
    this.panels = panels;
    this.name = config.name;
    this.prefix = config.prefix || '';
    this.options = config.options;
    this.selected = 0;
    this.items = [];

    this.root = makeElement('div', 'dropdown');
    this.panel = makeElement('div', 'dropdown-panel');
    this.panel.appendChild(makeElement('div', 'dropdown-title', config.title));
    appendOptionItems(this, this.panel);
    this.trigger = makeElement('button', 'foot-btn');
    this.trigger.type = 'button';
    this.triggerLabel = makeElement('span', null, '');
    this.trigger.appendChild(this.triggerLabel);
    bindTap(this.trigger, function () {
      panels.toggle(self.name);
    });
    this.root.appendChild(this.panel);
    this.root.appendChild(this.trigger);

    panels.subscribe(function (current) {
      var open = current === self.name;
      self.panel.classList.toggle('is-open', open);
      self.trigger.classList.toggle('is-open', open);
    });
    this.apply(config.selected || 0);
  }

  SelectGroup.prototype.select = function (index) {
    var changed = index !== this.selected;
    this.apply(index);
    this.panels.close();
    if (changed) {
      pulse();
    }
  };

  SelectGroup.prototype.apply = function (index) {
    this.selected = index;
    for (var i = 0; i < this.options.length; i++) {
      var chosen = i === index;
      this.state.setButton(this.options[i].button, chosen);
      this.items[i].classList.toggle('is-selected', chosen);
    }
    this.state.commit();
    var option = this.options[index];
    var text = this.prefix ? this.prefix + ' \u00b7 ' : '';
    this.triggerLabel.textContent = text + (option ? option.label : '') + ' \u25b4';
  };

  // A single latching bit.
  function ToggleButton(state, panels, config) {
    var self = this;
    this.state = state;
    this.panels = panels;
    this.button = config.button;
    this.onLabel = config.onLabel;
    this.offLabel = config.offLabel;
    this.on = !!config.initial;
    this.root = makeElement('button', 'foot-btn');
    this.root.type = 'button';
    this.label = makeElement('span', null, '');
    this.root.appendChild(this.label);
    bindTap(this.root, function () {
      self.toggle();
    });
    this.apply(this.on);
  }

  ToggleButton.prototype.toggle = function () {
    this.apply(!this.on);
    this.panels.close();
    pulse();
  };

  ToggleButton.prototype.apply = function (on) {
    if (on !== undefined) {
      this.on = !!on;
    }
    this.state.setButton(this.button, this.on);
    this.state.commit();
    this.root.classList.toggle('is-on', this.on);
    this.label.textContent = this.on ? this.onLabel : this.offLabel;
  };

  // A page setting with named positions (no bit: the page itself uses it):
  // a title and one item per option, in a panel built by the caller.
  // `onSelect(value)` hears a change the pilot made, never the first apply.
  function SettingChoice(config, value, onSelect) {
    this.options = config.options;
    this.onSelect = onSelect;
    this.selected = -1;
    this.items = [];
    this.root = makeElement('div', withVariant('setting', config.variant));
    this.root.appendChild(makeElement('div', 'dropdown-title', config.title));
    appendOptionItems(this, this.root);
    this.apply(this.indexOf(value));
  }

  SettingChoice.prototype.indexOf = function (value) {
    for (var i = 0; i < this.options.length; i++) {
      if (this.options[i].value === value) {
        return i;
      }
    }
    return 0;
  };

  SettingChoice.prototype.apply = function (index) {
    this.selected = index;
    for (var i = 0; i < this.items.length; i++) {
      this.items[i].classList.toggle('is-selected', i === index);
    }
  };

  SettingChoice.prototype.select = function (index) {
    if (index === this.selected) {
      return;
    }
    this.apply(index);
    pulse();
    this.onSelect(this.options[index].value);
  };

  // A page setting that is on or off: one item showing its state.
  function SettingSwitch(config, on, onChange) {
    var self = this;
    this.config = config;
    this.onChange = onChange;
    this.root = makeElement('button', withVariant('dropdown-item setting-switch', config.variant));
    this.root.type = 'button';
    this.root.appendChild(makeElement('span', null, config.label));
    this.state = makeElement('span', 'dropdown-tag', '');
    this.root.appendChild(this.state);
    bindTap(this.root, function () {
      self.apply(!self.on);
      self.onChange(self.on);
      // Switched on, the pilot feels that it is.
      pulse();
    });
    this.apply(on);
  }

  SettingSwitch.prototype.apply = function (on) {
    this.on = !!on;
    this.root.classList.toggle('is-selected', this.on);
    this.state.textContent = this.on ? this.config.onLabel : this.config.offLabel;
  };

  RC.PULSE_MS = PULSE_MS;
  RC.haptics = haptics;
  RC.pulse = pulse;
  RC.SettingChoice = SettingChoice;
  RC.SettingSwitch = SettingSwitch;
  RC.makeElement = makeElement;
  RC.bindPointer = bindPointer;
  RC.bindTap = bindTap;
  RC.releasePointers = releasePointers;
  RC.MomentaryButton = MomentaryButton;
  RC.PanelGroup = PanelGroup;
  RC.PanelToggle = PanelToggle;
  RC.SelectGroup = SelectGroup;
  RC.ToggleButton = ToggleButton;
})(window);
