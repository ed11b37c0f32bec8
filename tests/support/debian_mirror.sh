# Sourced by the scripts that make Debian roots (tests/systems/make-root,
# tests/vm/make-image); never run on its own.

# The first Debian archive (not the security one) the machine's apt uses:
# deb822 files first, then one-line lists.
mirror() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
      {
        deb = 0; uri = ""
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^Types:/ && $i ~ /[ \t]deb([ \t]|$)/) deb = 1
          if ($i ~ /^Enabled:[ \t]*no/) deb = 0
          if ($i ~ /^URIs:/) { split($i, w, /[ \t]+/); uri = w[2] }
        }
        if (deb && uri != "" && uri !~ /security/) { print uri; exit }
      }' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '$1 == "deb" { i = 2; if ($2 ~ /^\[/) while ($i !~ /\]$/) i++; if ($2 ~ /^\[/) i++
      if ($i !~ /security/) { print $i; exit } }' "$f"
  done
}
