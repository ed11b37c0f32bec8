/* Gimbal sticks: absolute positions inside a round gate, clamped to the unit
 * circle, right and screen-down positive. A latched vertical axis (the
 * throttle) is relative instead: it never jumps to where a finger lands. */
(function (window) {
  'use strict';

  var RC = window.RC = window.RC || {};
  var makeElement = RC.makeElement;

  // Thumb travel as a share of the gate: at full deflection the thumb sits on
  // the ring guide instead of spilling over the gate onto the caption.
  var THUMB_TRAVEL_PERCENT = 33;

  function Stick(state, config) {
    var self = this;
    this.state = state;
    this.axisX = config.axisX;
    this.axisY = config.axisY;
    this.latchY = !!config.latchY;
    this.initialY = typeof config.initialY === 'number' ? config.initialY : 0;
    this.label = config.label;
    this.onGrab = typeof config.onGrab === 'function' ? config.onGrab : null;
    this.x = 0;
    this.y = this.initialY;
    this.rect = null;
    // The finger's last vertical position on a latched stick, or null before
    // the first track of a touch.
    this.fingerY = null;

    this.root = makeElement('div', 'stick');
    this.gate = makeElement('div', 'stick-gate');
    this.gate.appendChild(makeElement('div', 'stick-cross stick-cross-v'));
    this.gate.appendChild(makeElement('div', 'stick-cross stick-cross-h'));
    this.gate.appendChild(makeElement('div', 'stick-ring'));
    // The thumb rides on a layer the size of the gate, moved by a transform
    // in shares of its own size: no layout, and no gate size to read.
    this.travel = makeElement('div', 'stick-travel');
    this.thumb = makeElement('div', 'stick-thumb');
    this.thumb.appendChild(makeElement('div', 'stick-thumb-dot'));
    this.travel.appendChild(this.thumb);
    this.gate.appendChild(this.travel);
    // What the layer shows, so an unchanged position writes no style.
    this.shownX = NaN;
    this.shownY = NaN;
    this.root.appendChild(this.gate);
    this.root.appendChild(makeElement('span', 'stick-label', config.label));

    // Only the gate is touch-sensitive, not the caption.
    RC.bindPointer(this.gate, {
      down: function (event) {
        self.rect = self.gate.getBoundingClientRect();
        if (self.onGrab) {
          self.onGrab();
        }
        self.track(event);
      },
      move: function (event) {
        self.track(event);
      },
      up: function () {
        self.release();
      }
    });
    window.addEventListener('resize', function () {
      self.rect = null;
      // Old and new box coordinates do not compare: count travel afresh.
      self.fingerY = null;
    });
    this.apply();
  }

  Stick.prototype.track = function (event) {
    if (!this.rect) {
      this.rect = this.gate.getBoundingClientRect();
    }
    var box = this.rect;
    if (!(box.width > 0) || !(box.height > 0)) {
      return;
    }
    var x = ((event.clientX - box.left) / box.width) * 2 - 1;
    var y = ((event.clientY - box.top) / box.height) * 2 - 1;
    if (this.latchY) {
      this.trackLatched(x, y);
      return;
    }
    // The gate is round: clamp the pair to the unit circle, never the axes
    // one by one, so a diagonal travels as far as a cardinal direction.
    var length = Math.sqrt(x * x + y * y);
    if (length > 1) {
      x /= length;
      y /= length;
    }
    this.move(x, y);
  };

  function clampUnit(v) {
    return v > 1 ? 1 : v < -1 ? -1 : v;
  }

  // A real throttle stays where it is until the finger moves it: the value
  // follows the finger's vertical travel from where it landed, taken move by
  // move so that reversing at an end moves it back at once. Yaw stays
  // absolute and keeps its full range at every throttle, as on a square
  // gimbal; the throttle is never pulled along by it.
  Stick.prototype.trackLatched = function (x, y) {
    var value = this.y;
    if (this.fingerY !== null) {
      value = clampUnit(this.y + (y - this.fingerY));
    }
    this.fingerY = y;
    this.move(clampUnit(x), value);
  };

  Stick.prototype.move = function (x, y) {
    this.x = x;
    this.y = y;
    this.apply();
  };

  // The throttle (latchY) stays where the finger left it, like a ratchet;
  // everything else springs back to centre.
  Stick.prototype.release = function () {
    this.fingerY = null;
    this.move(0, this.latchY ? this.y : 0);
  };

  Stick.prototype.apply = function () {
    this.state.setAxis(this.axisX, this.x);
    this.state.setAxis(this.axisY, this.y);
    if (this.x !== this.shownX || this.y !== this.shownY) {
      this.shownX = this.x;
      this.shownY = this.y;
      this.travel.style.transform = 'translate(' + THUMB_TRAVEL_PERCENT * this.x + '%,' +
        THUMB_TRAVEL_PERCENT * this.y + '%)';
    }
    this.state.commit();
  };

  RC.Stick = Stick;
})(window);
