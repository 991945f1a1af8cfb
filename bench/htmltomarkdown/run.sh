#!/usr/bin/env bash
# Side by side: this converter, pandoc and html2text on the same python3-doc pages and
# on hostile single lines. Each program converts one file per process; the table gives
# HTML megabytes per second (elapsed time of the program's own processes, start-up
# included) and the largest peak resident
# memory of one process. Usage: bench/htmltomarkdown/run.sh BUILD_DIR
set -uo pipefail
build=${1:-build-bench}
cli="$build/bench/bin/htmltomarkdown_cli"
gumbo="$build/bench/bin/gumbo_parse_cli"
[ -x "$cli" ] || { echo "htmltomarkdown_cli not built in $build"; exit 0; }
corpus=""
for d in /usr/share/doc/python3-doc/html /usr/share/doc/python3.11/html; do
  [ -d "$d" ] && { corpus=$d; break; }
done
[ -n "$corpus" ] || { echo "python3-doc is not installed"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Every 20th page (sorted), about 2 MB: the outside programs are slow.
mapfile -t files < <(find -L "$corpus" -name '*.html' | sort | awk 'NR % 20 == 1')
bytes=$(cat "${files[@]}" | wc -c)

# Hostile lines of 1 MiB (5 MiB for ours, to show linear growth).
python3 - "$work" <<'PY'
import sys
for name, unit in (("bracket", "["), ("dash", "-"), ("hash", "#"), ("backtick", "`")):
    for mib in (1, 5):
        with open(f"{sys.argv[1]}/{name}-{mib}.html", "w") as f:
            f.write("<p>" + unit * (mib << 20) + "</p>")
with open(f"{sys.argv[1]}/deep-1.html", "w") as f:
    f.write("<div>" * ((1 << 20) // 5) + "x")
PY

# The corpus pages run together into one document of 1, 3, 5, 7, 9 and 11 MB: time
# and peak memory per input byte as the size grows.
python3 - "$work" "$corpus" <<'PY'
import glob, sys
pages = [open(f, "rb").read() for f in sorted(glob.glob(sys.argv[2] + "/**/*.html", recursive=True))]
for mb in (1, 3, 5, 7, 9, 11):
    out, i = bytearray(), 0
    while len(out) < mb * 1000 * 1000:
        out += pages[i % len(pages)]
        i += 1
    open(f"{sys.argv[1]}/doc-{mb}.html", "wb").write(out[: mb * 1000 * 1000])
PY

have() { command -v "$1" >/dev/null 2>&1; }
declare -A cmd
cmd[pelto]="$cli"
[ -x "$gumbo" ] && cmd[gumbo]="$gumbo"
have pandoc && cmd[pandoc]="pandoc -f html -t commonmark"
if have html2markdown.py3; then cmd[html2text]="html2markdown.py3";
elif have html2text; then cmd[html2text]="html2text";
elif /usr/bin/python3 -c 'import html2text' 2>/dev/null; then cmd[html2text]="/usr/bin/python3 -m html2text"; fi

# run NAME FILES...: prints "MB/s peak failures" (60 s per file at most; a file that
# fails or runs out of time counts as failed, its time up to then included).
run() {
  local name=$1; shift
  local secs=0 peak=0 fails=0 total=0 f e kb
  for f in "$@"; do
    total=$((total + $(wc -c < "$f")))
    if /usr/bin/time -f '%e %M' -o "$work/mem" timeout 60 ${cmd[$name]} "$f" > /dev/null 2>&1; then :; else fails=$((fails + 1)); fi
    read -r e kb < <(tail -1 "$work/mem")
    [[ "$e" =~ ^[0-9.]+$ ]] || e=60
    secs=$(awk -v a="$secs" -v b="$e" 'BEGIN { print a + b }')
    [[ "$kb" =~ ^[0-9]+$ ]] && [ "$kb" -gt "$peak" ] && peak=$kb
  done
  # One file: also the peak in bytes per input byte.
  awk -v b="$total" -v s="$secs" -v p="$peak" -v f="$fails" -v n="$#" \
    'BEGIN { if (s < 0.01) s = 0.01; per = (n == 1 && b > 0) ? sprintf("  %5.1f B/B", p * 1024 / b) : "";
             printf "%8.2f MB/s  %7.1f MiB%s  %s\n", b / 1048576 / s, p / 1024, per, (f ? f " failed" : "") }'
}

echo "corpus: ${#files[@]} pages of $corpus, $((bytes / 1024)) KiB"
printf '%-22s %-10s %s\n' "input" "program" "throughput, peak memory"
for name in pelto pandoc html2text; do
  [ -n "${cmd[$name]:-}" ] || { printf '%-22s %-10s %s\n' "python3-doc" "$name" "not installed"; continue; }
  printf '%-22s %-10s %s\n' "python3-doc" "$name" "$(run "$name" "${files[@]}")"
done
for case in bracket dash hash backtick; do
  printf '%-22s %-10s %s\n' "$case 5 MiB line" pelto "$(run pelto "$work/$case-5.html")"
  for name in pelto pandoc html2text; do
    [ -n "${cmd[$name]:-}" ] || continue
    printf '%-22s %-10s %s\n' "$case 1 MiB line" "$name" "$(run "$name" "$work/$case-1.html")"
  done
done
for name in pelto pandoc html2text; do
  [ -n "${cmd[$name]:-}" ] || continue
  printf '%-22s %-10s %s\n' "<div> x 200k nesting" "$name" "$(run "$name" "$work/deep-1.html")"
done
# bytes of peak memory per input byte, beside the parser alone on the same document
for mb in 1 3 5 7 9 11; do
  for name in pelto gumbo; do
    [ -n "${cmd[$name]:-}" ] || continue
    printf '%-22s %-10s %s\n' "document $mb MB" "$name" "$(run "$name" "$work/doc-$mb.html")"
  done
done
