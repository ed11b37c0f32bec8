/* The sticks' thumb painter: the worker that draws each thumb on a canvas
 * of its own, off the page's main thread, and the one-number positions the
 * page sends it. The same file is a page script (the page packs positions
 * with it and starts the worker from it) and the worker's script. */
(function (global) {
  'use strict';

  // A position on its way to the painter: one number, so that a move
  // allocates nothing. Both coordinates in 1/4095 steps of the unit range,
  // each in a field that holds 0 to 2 * 4095, the stick's index above them.
  var POSITION_STEPS = 4095;
  var POSITION_FIELD = 8192;

  function packPosition(index, x, y) {
    return (index * POSITION_FIELD + Math.round((x + 1) * POSITION_STEPS)) * POSITION_FIELD +
      Math.round((y + 1) * POSITION_STEPS);
  }

  function unpackPosition(packed, out) {
    out.index = Math.floor(packed / (POSITION_FIELD * POSITION_FIELD));
    out.x = Math.floor(packed / POSITION_FIELD) % POSITION_FIELD / POSITION_STEPS - 1;
    out.y = packed % POSITION_FIELD / POSITION_STEPS - 1;
  }

  // The painter's side: a worker that owns one canvas per stick and draws
  // each thumb from a sprite, once per display frame that moved one. It
  // shares nothing with the page but the messages: {canvas} and {look}
  // objects, packed positions in, the index of a stick whose canvas shows
  // its thumb out.
  function thumbWorker(scope) {
    var sticks = [];
    var queued = false;
    var position = { index: 0, x: 0, y: 0 };
    var nextFrame = typeof scope.requestAnimationFrame === 'function'
      ? function (draw) { scope.requestAnimationFrame(draw); }
      : function (draw) { scope.setTimeout(draw, 16); };

    function circle(ctx, x, y, radius) {
      ctx.beginPath();
      ctx.arc(x, y, radius, 0, 2 * Math.PI);
    }

    // The thumb as the page's style draws it: its shadows (the first on
    // top, as in CSS), its fill and the dot's ring, at the canvas's scale.
    function makeSprite(look) {
      var scale = look.scale;
      var radius = look.diameter / 2 * scale;
      var reach = 0;
      look.shadows.forEach(function (shade) {
        reach = Math.max(reach, shade.spread + shade.blur + Math.max(Math.abs(shade.x), Math.abs(shade.y)));
      });
      var half = Math.ceil(radius + reach * scale) + 2;
      var sprite = new OffscreenCanvas(2 * half, 2 * half);
      var ctx = sprite.getContext('2d');
      for (var i = look.shadows.length - 1; i >= 0; i--) {
        var shade = look.shadows[i];
        ctx.shadowColor = shade.color;
        ctx.shadowBlur = shade.blur * scale;
        ctx.shadowOffsetX = shade.x * scale;
        ctx.shadowOffsetY = shade.y * scale;
        ctx.fillStyle = shade.color;
        circle(ctx, half, half, radius + shade.spread * scale);
        ctx.fill();
      }
      ctx.shadowColor = 'transparent';
      ctx.shadowBlur = 0;
      ctx.shadowOffsetX = 0;
      ctx.shadowOffsetY = 0;
      ctx.fillStyle = look.fill;
      circle(ctx, half, half, radius);
      ctx.fill();
      if (look.dotBorder > 0) {
        ctx.strokeStyle = look.dotBorderColor;
        ctx.lineWidth = look.dotBorder * scale;
        circle(ctx, half, half, (look.dotDiameter - look.dotBorder) / 2 * scale);
        ctx.stroke();
      }
      return { canvas: sprite, half: half };
    }

    // Only the thumb's old square is cleared: a phone without a GPU
    // canvas pays for every pixel touched.
    function draw(stick) {
      var look = stick.look;
      var sprite = stick.sprite;
      var size = 2 * sprite.half;
      var left = Math.round((look.centre + stick.x * look.travel) * look.scale) - sprite.half;
      var top = Math.round((look.centre + stick.y * look.travel) * look.scale) - sprite.half;
      stick.dirty = false;
      if (stick.drawnLeft === null) {
        stick.ctx.clearRect(0, 0, stick.canvas.width, stick.canvas.height);
      } else {
        stick.ctx.clearRect(stick.drawnLeft, stick.drawnTop, size, size);
      }
      stick.ctx.drawImage(sprite.canvas, left, top);
      stick.drawnLeft = left;
      stick.drawnTop = top;
    }

    function frame() {
      queued = false;
      for (var i = 0; i < sticks.length; i++) {
        if (sticks[i] && sticks[i].dirty && sticks[i].sprite) {
          draw(sticks[i]);
        }
      }
    }

    scope.onmessage = function (event) {
      var data = event.data;
      if (typeof data === 'number') {
        unpackPosition(data, position);
        var stick = sticks[position.index];
        if (stick) {
          stick.x = position.x;
          stick.y = position.y;
          stick.dirty = true;
          if (!queued) {
            queued = true;
            nextFrame(frame);
          }
        }
      } else if (data.canvas) {
        sticks[data.index] = { canvas: data.canvas, ctx: data.canvas.getContext('2d'), look: null, sprite: null,
          x: data.x, y: data.y, dirty: false, drawnLeft: null, drawnTop: null };
      } else if (data.look && sticks[data.index]) {
        var target = sticks[data.index];
        target.look = data.look;
        target.canvas.width = Math.max(1, Math.round(data.look.size * data.look.scale));
        target.canvas.height = target.canvas.width;
        target.sprite = makeSprite(data.look);
        target.drawnLeft = null;
        draw(target);
        scope.postMessage(data.index);
      }
    };
  }

  // The worker's address, relative to the page: this file.
  var WORKER_URL = 'js/thumb-worker.js';

  if (typeof global.window === 'undefined') {
    // Started as the worker.
    thumbWorker(global);
  } else {
    var RC = global.RC = global.RC || {};
    RC.THUMB_WORKER_URL = WORKER_URL;
    RC.packPosition = packPosition;
    RC.unpackPosition = unpackPosition;
  }
})(this);
