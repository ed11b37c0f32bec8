# The steps the tools share; sourced by tools/run, test, package and
# build-windows, never run on its own. The build folders and their options
# live in CMakePresets.json: build/<preset>.

flyvane_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$flyvane_root"

# Two cores: every build and every parallel test run takes both, no more.
jobs=2
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# Paths relative to the checkout, so checkouts in other folders share the cache.
export CCACHE_BASEDIR="$flyvane_root" CCACHE_NOHASHDIR=1

# logged LOG COMMAND...: runs a configure step with its output in LOG,
# shown only if it fails.
logged() {
  local log=$1; shift
  mkdir -p "$(dirname "$log")"
  "$@" >"$log" 2>&1 || { cat "$log" >&2; return 1; }
}

# configure PRESET [cmake args...]: build/<preset> with the preset's options.
configure() {
  local preset=$1; shift
  logged "build/$preset.configure.log" cmake --preset "$preset" "$@"
}

# configure_programs DIR: for the tools that need only the programs. A folder
# configured before keeps its options (tools/test's tests and benchmarks); a
# new one is the release preset without them, so it needs only the programs'
# libraries.
configure_programs() {
  local dir=$1
  if [ -f "$dir/CMakeCache.txt" ]; then
    logged "$dir.configure.log" cmake -S . -B "$dir"
  else
    logged "$dir.configure.log" cmake --preset release -B "$dir" -DFLYVANE_TESTS=OFF -DFLYVANE_BENCH=OFF
  fi
}

# compile DIR [cmake --build args...]
compile() {
  local dir=$1; shift
  cmake --build "$dir" -j "$jobs" "$@"
}
