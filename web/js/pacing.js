/* When the next frame may go out: a fixed 1/120 s grid and a hard ceiling of
 * 120 frames in any second. Pure: it is told the times and keeps no timers,
 * so the send loop asks it and the tests drive it with plain numbers. */
(function (window) {
  'use strict';

  var RC = window.RC = window.RC || {};

  var MAX_RATE_HZ = 120;
  var MIN_INTERVAL_MS = 1000 / MAX_RATE_HZ;
  // Ticks are counted on a fixed 1/120 s grid. Input events and timers
  // jitter by half a millisecond or so, so a tick may come this much before
  // its grid line and still count; the grid itself never moves, so the slack
  // cannot add up.
  var TICK_SLACK_MS = 1;
  // The grid alone lets jittery input put 121 ticks into some second;
  // the times of the last MAX_RATE_HZ ticks make the ceiling hard.
  var RATE_WINDOW_MS = 1000;

  function Pacer() {
    // The last grid line a tick went out on; the grid is anchored at the
    // page's time origin and only ever moves by whole steps.
    this.lastTick = 0;
    // Times of the last MAX_RATE_HZ ticks, oldest at `oldest`.
    this.times = [];
    this.oldest = 0;
  }

  // The earliest time the next tick may go out: the next line of the grid
  // (less the slack), and never the (MAX_RATE_HZ + 1)th tick within a second.
  Pacer.prototype.nextTickAt = function () {
    var at = this.lastTick + MIN_INTERVAL_MS - TICK_SLACK_MS;
    if (this.times.length === MAX_RATE_HZ && this.times[this.oldest] + RATE_WINDOW_MS > at) {
      at = this.times[this.oldest] + RATE_WINDOW_MS;
    }
    return at;
  };

  // A tick's frame left at `left`. The grid and the ceiling count from then,
  // not from when the tick began: a tick held up in between would otherwise
  // let the next frames follow it closer, at the socket, than the grid
  // allows, or one second there hold one tick too many.
  Pacer.prototype.ticked = function (left) {
    // Advance by whole grid steps, skipping any that were missed, rather
    // than restarting the grid at a late tick; by one at least, whatever
    // the rounding, so the next tick always lies ahead.
    var steps = Math.floor((left - this.lastTick + TICK_SLACK_MS) / MIN_INTERVAL_MS);
    this.lastTick += (steps > 1 ? steps : 1) * MIN_INTERVAL_MS;
    if (this.times.length < MAX_RATE_HZ) {
      this.times.push(left);
    } else {
      this.times[this.oldest] = left;
      this.oldest = (this.oldest + 1) % MAX_RATE_HZ;
    }
  };

  Pacer.MAX_RATE_HZ = MAX_RATE_HZ;
  Pacer.MIN_INTERVAL_MS = MIN_INTERVAL_MS;
  Pacer.TICK_SLACK_MS = TICK_SLACK_MS;
  Pacer.RATE_WINDOW_MS = RATE_WINDOW_MS;
  RC.Pacer = Pacer;
})(window);
