# Turns `flyvane-relay --help` into its manual page, so that the two cannot
# drift apart. The help's shape: "Uso:" lines, paragraphs of description,
# the options ("  --name VALUE   text", continued further right), then
# paragraphs of notes (indented "- " lines in them a list, other indented
# lines kept as lines).
#   flyvane-relay --help | awk -v name=flyvane-relay -v version=1.0 -v date=2026-01-01 -f manpage.awk
function esc(text) {
  gsub(/\\/, "\\e", text)
  gsub(/-/, "\\-", text)
  if (text ~ /^[.']/) text = "\\&" text
  return text
}
function flush_option() {
  if (option != "") {
    options_out = options_out ".TP\n\\fB" esc(option) "\\fR\n" esc(option_text) "\n"
  }
  option = ""; option_text = ""
}
BEGIN { part = "usage" }
part == "usage" {
  if ($0 == "") { part = "description"; next }
  line = $0
  sub(/^Uso: */, "", line); sub(/^ +/, "", line)
  synopsis = synopsis (synopsis == "" ? "" : " ") line
  next
}
part == "description" && /^  -/ { part = "options" }
part == "description" {
  if ($0 == "") { gap = 1; next }
  if (gap && description != "") description = description ".PP\n"
  gap = 0
  if (summary == "") { summary = $0; sub(/[:.].*/, "", summary) }
  description = description esc($0) "\n"
  next
}
part == "options" {
  if ($0 == "") { flush_option(); part = "notes"; gap = 0; next }
  if ($0 ~ /^  -/) {
    flush_option()
    line = $0; sub(/^ +/, "", line)
    split_at = match(line, /  +/)
    if (split_at) { option = substr(line, 1, split_at - 1); option_text = substr(line, split_at + RLENGTH) }
    else option = line
  } else {
    line = $0; sub(/^ +/, "", line)
    option_text = option_text " " line
  }
  next
}
part == "notes" {
  if ($0 == "") { gap = 1; next }
  if (gap && notes != "") notes = notes ".PP\n"
  gap = 0
  line = $0; sub(/^ +/, "", line)
  if ($0 ~ /^ +- /) { sub(/^- /, "", line); notes = notes ".IP \\(bu 2\n" esc(line) "\n"; in_list = 1; next }
  if ($0 ~ /^ / && in_list) { notes = notes esc(line) "\n"; next }
  if ($0 ~ /^ /) { notes = notes ".br\n" esc(line) "\n"; next }
  if (in_list) { notes = notes ".PP\n"; in_list = 0 }
  notes = notes esc($0) "\n"
}
END {
  flush_option()
  printf ".TH %s 1 \"%s\" \"flyvane %s\" \"Comandos do usuário\"\n", toupper(esc(name)), date, version
  print ".SH NOME"
  print esc(name) " \\- " esc(summary == "" ? name : tolower(substr(summary, 1, 1)) substr(summary, 2))
  print ".SH SINOPSE"
  sub("^" name " *", "", synopsis)
  print "\\fB" esc(name) "\\fR " esc(synopsis)
  print ".SH DESCRIÇÃO"
  printf "%s", description
  print ".SH OPÇÕES"
  printf "%s", options_out
  if (notes != "") { print ".SH OBSERVAÇÕES"; printf "%s", notes }
}
