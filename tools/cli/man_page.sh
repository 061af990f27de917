#!/bin/sh
# Makes the manual page from the program's own help with help2man: `vesk --help` gives the
# synopsis, options, exit status and speeds; `vesk help COMMAND` each command's section.
#   man_page.sh VESK OUTPUT
set -eu
vesk=$1
output=$2
include=$(mktemp)
trap 'rm -f "$include"' EXIT
{
  echo "[COMMANDS]"
  # Every command that `vesk --help` lists, in its order.
  commands=$("$vesk" --help | sed -n '/^Subcommands:/,/^$/p' | awk 'NR > 1 && NF { print $1 }')
  for command in $commands; do
    [ "$command" = help ] && continue
    echo ".SS \"vesk $command\""
    echo ".nf"
    # The program's closing notes are in the page once already; roff needs \ and leading . escaped.
    "$vesk" help "$command" | sed -e '/^Exit status:/,$d' -e 's/\\/\\e/g' -e 's/^\./\\\&./'
    echo ".fi"
  done
} >"$include"
help2man --no-info --name "drive Vesk speed domes on a serial line" --include "$include" \
  --output "$output" "$vesk"
