'use strict';
// The link bench's figures, from what a flight recorded: when each state
// reached the game, the finger's moves and the page's sends, all on the
// bench's clock (milliseconds).

// A state's right stick within this of a move's position came from it.
const MATCH_TOLERANCE = 0.012;
// Matching looks this far back: a state held up for longer counts as lost.
const MATCH_WINDOW_MS = 3000;

function quantile(sorted, q) {
  if (!sorted.length) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1))];
}

function isNeutral(json) {
  return json.buttons === 0 && json.axes.every((a) => a === 0);
}

// When the state that reached the game at `at` left the page: its latest
// send before then. `sent` holds the send times on the bench's clock, in
// order, by the right stick's axes.
function leftAt(sent, json, at) {
  const times = sent.get(`${json.axes[2].toFixed(4)},${json.axes[3].toFixed(4)}`);
  if (!times) return undefined;
  let found;
  for (const t of times) {
    if (t > at) break;
    found = t;
  }
  return found;
}

// The figures of one flight: the states a game saw in [from, to], the
// moves the finger made, and the page's sends (see leftAt).
function figures(arrivals, moves, from, to, sent = new Map()) {
  const states = arrivals.filter((a) => a.at >= from && a.at <= to && a.json.type === 'state' && !isNeutral(a.json));
  const gaps = [];
  for (let i = 1; i < states.length; i++) gaps.push(states[i].at - states[i - 1].at);
  // No state at all: the whole window is one gap.
  const longest = states.length ? Math.max(0, ...gaps) : to - from;
  const latencies = [];
  const transit = [];
  let m = 0;
  for (const s of states) {
    while (m < moves.length && moves[m].at <= s.at) m++;
    let best = null;
    for (let k = m - 1; k >= 0 && moves[k].at >= s.at - MATCH_WINDOW_MS; k--) {
      const d = Math.max(Math.abs(moves[k].x - s.json.axes[2]), Math.abs(moves[k].y - s.json.axes[3]));
      if (d <= MATCH_TOLERANCE && (!best || d < best.d)) best = { d, at: moves[k].at };
    }
    if (best) latencies.push(s.at - best.at);
    const left = leftAt(sent, s.json, s.at);
    if (left !== undefined) transit.push(s.at - left);
  }
  transit.sort((a, b) => a - b);
  gaps.sort((a, b) => a - b);
  latencies.sort((a, b) => a - b);
  const disconnects = arrivals.filter((a) => a.at >= from && a.at <= to && a.json.type === 'controller' && !a.json.connected).length;
  return {
    states: states.length,
    perSecond: states.length / ((to - from) / 1000),
    longestGap: longest,
    p50Gap: quantile(gaps, 0.5),
    p99Gap: quantile(gaps, 0.99),
    p50Latency: quantile(latencies, 0.5),
    p99Latency: quantile(latencies, 0.99),
    matched: latencies.length,
    p50Transit: quantile(transit, 0.5),
    p99Transit: quantile(transit, 0.99),
    disconnects,
  };
}

module.exports = { figures, quantile };
