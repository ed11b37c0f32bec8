// The benches' command lines: `--name value` pairs over a table of defaults;
// a number where the default is one.

function usageError(message) {
  return Object.assign(new Error(message), { plain: true });
}

// `usage` is the line shown for an unknown or incomplete argument.
function parseArgs(argv, defaults, usage) {
  const out = Object.assign({}, defaults);
  for (let i = 0; i < argv.length; i += 2) {
    const m = /^--([a-z]+)$/.exec(argv[i]);
    if (!m || !(m[1] in defaults) || i + 1 >= argv.length) {
      throw usageError(`${usage} (bad argument ${argv[i]})`);
    }
    out[m[1]] = typeof defaults[m[1]] === 'number' ? Number(argv[i + 1]) : argv[i + 1];
  }
  return out;
}

// Each of `keys` above zero; a warm-up may also be none.
function requirePositive(out, keys) {
  for (const key of keys) {
    if (!(out[key] > 0) && !(key === 'warmup' && out[key] === 0)) throw usageError(`--${key} must be a positive number`);
  }
}

module.exports = { usageError, parseArgs, requirePositive };
