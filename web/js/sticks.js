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

  // The page's side of the worker, shared by the sticks. Without a worker
  // that can draw on a canvas handed over to it, or when it fails, the
  // sticks keep their thumbs in the page.
  function ThumbPainter() {
    var self = this;
    this.sticks = [];
    this.failed = false;
    this.worker = new window.Worker(RC.THUMB_WORKER_URL);
    this.worker.onmessage = function (event) {
      var stick = self.sticks[event.data];
      if (stick && !self.failed) {
        stick.thumbOnCanvas(true);
      }
    };
    this.worker.onerror = function () {
      self.fail();
    };
  }

  ThumbPainter.supported = function () {
    return typeof window.Worker === 'function' && typeof window.OffscreenCanvas === 'function' &&
      typeof window.ResizeObserver === 'function' && typeof RC.THUMB_WORKER_URL === 'string' &&
      !!window.HTMLCanvasElement && typeof window.HTMLCanvasElement.prototype.transferControlToOffscreen === 'function';
  };

  var sharedPainter;  // undefined until asked for, null where there is none

  ThumbPainter.shared = function () {
    if (sharedPainter === undefined) {
      sharedPainter = null;
      if (ThumbPainter.supported()) {
        try {
          sharedPainter = new ThumbPainter();
        } catch (err) {
          // Left without one: the sticks move their thumbs themselves.
        }
      }
    }
    return sharedPainter && !sharedPainter.failed ? sharedPainter : null;
  };

  // Hands the stick's canvas to the worker; false if it cannot be.
  ThumbPainter.prototype.add = function (stick, canvas) {
    var offscreen;
    try {
      offscreen = canvas.transferControlToOffscreen();
    } catch (err) {
      return false;
    }
    var index = this.sticks.length;
    this.sticks.push(stick);
    this.worker.postMessage({ index: index, canvas: offscreen, x: stick.x, y: stick.y }, [offscreen]);
    return index;
  };

  ThumbPainter.prototype.move = function (index, x, y) {
    this.worker.postMessage(RC.packPosition(index, x, y));
  };

  ThumbPainter.prototype.setLook = function (index, look) {
    this.worker.postMessage({ index: index, look: look });
  };

  ThumbPainter.prototype.fail = function () {
    if (this.failed) {
      return;
    }
    this.failed = true;
    this.worker.terminate();
    for (var i = 0; i < this.sticks.length; i++) {
      this.sticks[i].thumbOnCanvas(false);
    }
  };

  // "rgba(12, 15, 11, 0.5) 0px 0px 0px 1px, ..." as computed styles give it;
  // inset shadows fall inside the thumb, under its fill, and are left out.
  function parseShadows(text) {
    var shadows = [];
    if (!text || text === 'none') {
      return shadows;
    }
    text.split(/,(?![^(]*\))/).forEach(function (part) {
      if (/\binset\b/.test(part)) {
        return;
      }
      var color = /(rgba?\([^)]*\)|#[0-9a-f]+)/i.exec(part);
      var lengths = part.replace(/rgba?\([^)]*\)/gi, '').match(/-?[\d.]+px/g) || [];
      var n = lengths.map(parseFloat);
      if (color && n.length >= 2) {
        shadows.push({ color: color[1], x: n[0], y: n[1], blur: n[2] || 0, spread: n[3] || 0 });
      }
    });
    return shadows;
  }

  function Stick(state, config) {
    var self = this;
    this.state = state;
    this.axisX = config.axisX;
    this.axisY = config.axisY;
    this.latchY = !!config.latchY;
    this.initialY = typeof config.initialY === 'number' ? config.initialY : 0;
    this.label = config.label;
    this.onGrab = typeof config.onGrab === 'function' ? config.onGrab : null;
    this.onRelease = typeof config.onRelease === 'function' ? config.onRelease : null;
    // A finger is on the stick.
    this.held = false;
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
    // What is shown, so an unchanged position writes no style and sends
    // the painter nothing.
    this.shownX = NaN;
    this.shownY = NaN;
    // Where a worker can draw it, the thumb moves on a canvas of its own
    // instead; the layer shows it until the canvas does.
    this.painter = null;
    this.painterIndex = -1;
    this.onCanvas = false;
    var painter = ThumbPainter.shared();
    if (painter) {
      this.canvas = makeElement('canvas', 'stick-canvas');
      this.gate.appendChild(this.canvas);
      var index = painter.add(this, this.canvas);
      if (index !== false) {
        this.painter = painter;
        this.painterIndex = index;
        this.resizeWatch = new window.ResizeObserver(function () {
          self.sendLook();
        });
        this.resizeWatch.observe(this.gate);
      }
    }
    this.root.appendChild(this.gate);
    this.caption = makeElement('span', 'stick-label', config.label);
    this.root.appendChild(this.caption);

    // Only the gate is touch-sensitive, not the caption.
    RC.bindPointer(this.gate, {
      down: function (event) {
        self.held = true;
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
        self.held = false;
        self.release();
        if (self.onRelease) {
          self.onRelease();
        }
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

  // Gives the stick other axes to drive (the radio's mode), released, its
  // vertical at `y`: a throttle handed over from the other stick keeps its
  // value. Only for a stick no finger is on.
  Stick.prototype.assign = function (config, y) {
    this.axisX = config.axisX;
    this.axisY = config.axisY;
    this.latchY = !!config.latchY;
    this.label = config.label;
    if (this.caption.textContent !== config.label) {
      this.caption.textContent = config.label;
    }
    this.fingerY = null;
    this.move(0, y);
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
    // The state goes out first: the thumb is only seen with the next
    // display frame, and waking the painter may take a moment.
    this.state.commit();
    if (this.x !== this.shownX || this.y !== this.shownY) {
      this.shownX = this.x;
      this.shownY = this.y;
      if (this.painter && !this.painter.failed) {
        this.painter.move(this.painterIndex, this.x, this.y);
      }
      if (!this.onCanvas) {
        this.moveLayer();
      }
    }
  };

  Stick.prototype.moveLayer = function () {
    this.travel.style.transform = 'translate(' + THUMB_TRAVEL_PERCENT * this.x + '%,' +
      THUMB_TRAVEL_PERCENT * this.y + '%)';
  };

  // The thumb's look and the canvas's size for the painter, from the page's
  // own style of the thumb in the layer (hidden or not, it keeps its size).
  // Read when the gate changes size, never per move.
  Stick.prototype.sendLook = function () {
    if (!this.painter || this.painter.failed) {
      return;
    }
    var inner = this.gate.clientWidth;
    if (!(inner > 0)) {
      return;
    }
    var thumbStyle = window.getComputedStyle(this.thumb);
    var dot = this.thumb.firstChild;
    var dotStyle = window.getComputedStyle(dot);
    // The canvas reaches past the gate so that the glow is not cut off.
    var margin = -this.canvas.offsetLeft;
    this.painter.setLook(this.painterIndex, {
      scale: window.devicePixelRatio || 1,
      size: inner + 2 * margin,
      centre: margin + inner / 2,
      travel: inner * THUMB_TRAVEL_PERCENT / 100,
      diameter: this.thumb.offsetWidth,
      fill: thumbStyle.backgroundColor,
      shadows: parseShadows(thumbStyle.boxShadow),
      dotDiameter: dot.offsetWidth,
      dotBorder: parseFloat(dotStyle.borderTopWidth) || 0,
      dotBorderColor: dotStyle.borderTopColor
    });
  };

  // The canvas shows the thumb from the first frame the worker drew for it;
  // if the painter fails, the layer takes over again where the thumb is.
  Stick.prototype.thumbOnCanvas = function (on) {
    if (on === this.onCanvas) {
      return;
    }
    this.onCanvas = on;
    this.gate.classList.toggle('thumb-on-canvas', on);
    if (!on) {
      this.moveLayer();
    }
  };

  RC.Stick = Stick;
  RC.parseShadows = parseShadows;
})(window);
