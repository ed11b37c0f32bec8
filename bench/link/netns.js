'use strict';
// Two network namespaces of the link bench's own, a phone and a relay,
// joined by one veth, with faults applied by nftables on the relay's side in
// both directions. Nothing is ever added to the machine's own namespace:
// the veth is made inside the relay's namespace and its peer moved straight
// into the phone's, and every rule lives in the relay's namespace. Both
// namespaces go on every path out: an explicit close, a failure, the
// process's exit, or SIGINT, SIGTERM and SIGHUP; one left behind by a
// killed run is removed by the next run. So is the pair's folder for the
// browser's launcher.

const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const IP = '/usr/sbin/ip';
const NFT = '/usr/sbin/nft';
const PREFIX = 'flyvane-link-';
const TABLE = 'flyvane_link';
const RELAY_IF = 'vrelay';
const PHONE_IF = 'vphone';

// Why the namespaces cannot be made here, or '' when they can.
function unavailable() {
  if (typeof process.getuid === 'function' && process.getuid() !== 0) return 'needs root (ip netns and nft)';
  if (!fs.existsSync(IP)) return `no ${IP} (iproute2)`;
  if (!fs.existsSync(NFT)) return `no ${NFT} (nftables)`;
  try {
    execFileSync(IP, ['netns', 'list'], { stdio: 'ignore' });
  } catch (err) {
    return `ip netns does not work here (${err.message})`;
  }
  return '';
}

function run(args, input) {
  return execFileSync(IP, args, { input, stdio: ['pipe', 'pipe', 'pipe'], encoding: 'utf8' });
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (err) {
    return err.code === 'EPERM';
  }
}

// The processes still inside a namespace.
function killInside(name) {
  let pids = '';
  try {
    pids = run(['netns', 'pids', name]);
  } catch {
    return;
  }
  for (const pid of pids.split('\n').filter(Boolean)) {
    try {
      process.kill(Number(pid), 'SIGKILL');
    } catch {
      // Gone already.
    }
  }
}

// Whether `name` is a namespace or folder of a run whose process is gone.
function stale(name) {
  const m = new RegExp(`^${PREFIX}(\\d+)-`).exec(name);
  return m && Number(m[1]) !== process.pid && !alive(Number(m[1]));
}

// Namespaces and folders named by a run whose process is gone (killed
// outright), with whatever it left running in them.
function removeStale() {
  let listing = '';
  try {
    listing = run(['netns', 'list']);
  } catch {
    listing = '';
  }
  for (const line of listing.split('\n')) {
    const name = line.split(' ')[0];
    if (stale(name)) {
      killInside(name);
      try {
        run(['netns', 'del', name]);
      } catch {
        // Already gone.
      }
    }
  }
  for (const name of fs.readdirSync(os.tmpdir()).filter(stale)) {
    fs.rmSync(path.join(os.tmpdir(), name), { recursive: true, force: true });
  }
}

const open = new Set();
let hooked = false;

function closeAll() {
  for (const pair of Array.from(open)) pair.close();
}

function hookExit() {
  if (hooked) return;
  hooked = true;
  process.on('exit', closeAll);
  for (const [signal, number] of [['SIGINT', 2], ['SIGTERM', 15], ['SIGHUP', 1]]) {
    process.on(signal, () => {
      closeAll();
      process.exit(128 + number);
    });
  }
}

let serial = 0;

class LinkPair {
  constructor() {
    serial += 1;
    // The third octet only tells runs apart in their own output: the
    // addresses exist inside these namespaces alone.
    const octet = ((process.pid + serial) % 250) + 1;
    this.name = `${PREFIX}${process.pid}-${serial}`;
    this.relayNs = `${this.name}-relay`;
    this.phoneNs = `${this.name}-phone`;
    this.relayAddress = `10.77.${octet}.1`;
    this.phoneAddress = `10.77.${octet}.2`;
    this.children = new Set();
    this.made = [];
    this.dir = null;  // the launcher's folder, made by wrapper()
  }

  // Makes both namespaces, the veth, the addresses and the fault table.
  open() {
    hookExit();
    removeStale();
    open.add(this);
    try {
      for (const ns of [this.relayNs, this.phoneNs]) {
        run(['netns', 'add', ns]);
        this.made.push(ns);
      }
      run(['-n', this.relayNs, 'link', 'add', RELAY_IF, 'type', 'veth', 'peer', 'name', PHONE_IF, 'netns', this.phoneNs]);
      run(['-n', this.relayNs, 'addr', 'add', `${this.relayAddress}/24`, 'dev', RELAY_IF]);
      run(['-n', this.phoneNs, 'addr', 'add', `${this.phoneAddress}/24`, 'dev', PHONE_IF]);
      for (const [ns, dev] of [[this.relayNs, RELAY_IF], [this.relayNs, 'lo'], [this.phoneNs, PHONE_IF], [this.phoneNs, 'lo']]) {
        run(['-n', ns, 'link', 'set', dev, 'up']);
      }
      // Outages are elements that expire by themselves, so the kernel times
      // their length; the loss rules live in chains of their own, refilled
      // per condition.
      this.nft(`table inet ${TABLE} {
  set outage { type ifname; flags timeout; }
  set blocked { type inet_proto; }
  chain loss_in { }
  chain loss_out { }
  chain input {
    type filter hook input priority 0; policy accept;
    iifname "${RELAY_IF}" iifname @outage drop
    iifname "${RELAY_IF}" meta l4proto @blocked drop
    iifname "${RELAY_IF}" jump loss_in
  }
  chain output {
    type filter hook output priority 0; policy accept;
    oifname "${RELAY_IF}" oifname @outage drop
    oifname "${RELAY_IF}" meta l4proto @blocked drop
    oifname "${RELAY_IF}" jump loss_out
  }
}`);
    } catch (err) {
      this.close();
      throw new Error(`could not make the namespaces: ${err.stderr || err.message}`);
    }
    return this;
  }

  // Runs an nft script in the relay's namespace.
  nft(script) {
    run(['netns', 'exec', this.relayNs, NFT, '-f', '-'], script);
  }

  // Random loss of `percent` of the packets, each way.
  setLoss(percent) {
    const rules = [`flush chain inet ${TABLE} loss_in`, `flush chain inet ${TABLE} loss_out`];
    if (percent > 0) {
      rules.push(`add rule inet ${TABLE} loss_in numgen random mod 100 < ${percent} drop`);
      rules.push(`add rule inet ${TABLE} loss_out numgen random mod 100 < ${percent} drop`);
    }
    this.nft(rules.join('\n'));
  }

  // Every packet either way dropped for `ms`, from now.
  outage(ms) {
    this.nft(`add element inet ${TABLE} outage { "${RELAY_IF}" timeout ${Math.round(ms)}ms }`);
  }

  // UDP dropped either way (the data channel's path), or let through again.
  blockUdp(on) {
    this.nft(on ? `add element inet ${TABLE} blocked { udp }` : `flush set inet ${TABLE} blocked`);
  }

  clearFaults() {
    this.setLoss(0);
    this.blockUdp(false);
    this.nft(`flush set inet ${TABLE} outage`);
  }

  // A process in one of the namespaces ('relay' or 'phone'), killed when
  // the pair closes.
  spawn(where, command, args, options = {}) {
    const ns = where === 'relay' ? this.relayNs : this.phoneNs;
    const child = spawn(IP, ['netns', 'exec', ns, command, ...args], options);
    this.children.add(child);
    child.once('exit', () => this.children.delete(child));
    return child;
  }

  // The command line that runs `command` in the phone's namespace (for a
  // browser's launcher, which wants one executable), in a folder of the
  // pair's own that goes with it.
  wrapper(command) {
    if (!this.dir) this.dir = fs.mkdtempSync(path.join(os.tmpdir(), `${this.name}-`));
    const file = path.join(this.dir, 'in-phone-namespace');
    fs.writeFileSync(file, `#!/bin/sh\nexec ${IP} netns exec ${this.phoneNs} ${command} "$@"\n`, { mode: 0o755 });
    return file;
  }

  // Synchronous, so it also serves the exit hook; safe to call twice.
  close() {
    for (const child of this.children) {
      try {
        child.kill('SIGKILL');
      } catch {
        // Gone already.
      }
    }
    this.children.clear();
    for (const ns of this.made.splice(0)) {
      // Anything else in there is ours too: the browser and its helpers.
      killInside(ns);
      try {
        run(['netns', 'del', ns]);
      } catch {
        // Gone already.
      }
    }
    if (this.dir) fs.rmSync(this.dir, { recursive: true, force: true });
    this.dir = null;
    open.delete(this);
  }
}

module.exports = { LinkPair, unavailable, alive, RELAY_IF, PHONE_IF };
