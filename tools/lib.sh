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

# Libraries that Debian ships only for Linux, or only as shared libraries,
# are built from Debian's own source packages, unpacked once into this cache
# outside the checkout (the Windows build and the portable archive share it).
sources_cache="${FLYVANE_WINDOWS_CACHE:-$HOME/.cache/flyvane/windows}"

# fetch_source PACKAGE FOLDER: Debian's source of PACKAGE, unpacked into
# $sources_cache/src/FOLDER unless it is there already.
fetch_source() {
  local pkg=$1 dir=$sources_cache/src/$2
  [ -d "$dir" ] && return 0
  mkdir -p "$sources_cache/src"
  local work
  work=$(mktemp -d "$sources_cache/src/.fetch.XXXXXX")
  if ! (
    cd "$work"
    if ! apt-get source -qq "$pkg" >/dev/null 2>&1; then
      # Some source packages only have their upstream tarball on the mirror;
      # it holds everything we build.
      apt-get source -qq --download-only "$pkg" >/dev/null 2>&1 || true
      tarball=$(ls ./*.orig.tar.* 2>/dev/null | head -n 1)
      [ -n "$tarball" ] || exit 1
      tar xf "$tarball"
    fi
  ); then
    rm -rf "$work"
    echo "cannot fetch the Debian source of $pkg" >&2
    return 1
  fi
  mv "$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n 1)" "$dir"
  rm -rf "$work"
}

# licences_in_full: prints the Debian package's copyright file for the forms
# that go where Debian's /usr/share/common-licenses is not (the portable
# archive, the Windows programs), with the full texts it refers to there.
licences_in_full() {
  cat packaging/linux/copyright
  printf '\nThe Apache License, Version 2.0, in full:\n\n'
  cat /usr/share/common-licenses/Apache-2.0
}
