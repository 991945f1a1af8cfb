#!/usr/bin/env bash
# Compares the chunks two builds make of whole corpora: the Node.js API docs, the
# python3-doc pages converted by the first build's converter, and any Markdown files
# named after the two build folders. Byte-identical output or a non-zero exit.
#   bench/services/chunkmarkdown_compare.sh BEFORE_BUILD AFTER_BUILD [files.md...]
set -euo pipefail
before=$1/bench/bin
after=$2/bench/bin
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
files=("$@")
if compgen -G "/usr/share/doc/nodejs/api/*.md" >/dev/null; then files+=(/usr/share/doc/nodejs/api/*.md); fi
if [[ -d /usr/share/doc/python3-doc/html ]]; then
  mkdir -p "$work/py"
  i=0
  while IFS= read -r page; do
    i=$((i + 1))
    "$before/htmltomarkdown_cli" "$page" >"$work/py/$(printf %04d $i).md" 2>/dev/null || true
  done < <(find -L /usr/share/doc/python3-doc/html -name '*.html' | sort)
  files+=("$work"/py/*.md)
fi
"$before/chunkmarkdown_dump" "${files[@]}" >"$work/before"
"$after/chunkmarkdown_dump" "${files[@]}" >"$work/after"
echo "$(wc -l <"$work/before") chunk lines from ${#files[@]} files"
cmp "$work/before" "$work/after" && echo "identical"
