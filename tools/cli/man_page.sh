#!/bin/sh
# Makes the manual page from the program's own help with help2man: `vesk --help` gives the
# synopsis, options, exit status and speeds; `vesk help COMMAND` each command's section; the
# examples and the other documents are written here.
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
  cat <<'EXAMPLES'
[EXAMPLES]
.nf
Try the library without hardware: a simulated dome on a pseudo\-terminal, driven by a script:
  vesk demo
A simulated dome, and a move, a wait and a stop sent to it from another terminal:
  vesk dome \-\-pty
  vesk run \-\-device /dev/pts/N \-\-address 1 up wait 1s stop
Dome 1 on a real line: up for two seconds, then at 30/90 % speed for one, stop, preset 3:
  vesk run \-\-device /dev/ttyUSB0 \-\-address 1 up wait 2s speed 30 90 wait 1s stop preset 3
The same with the short options (\-d device, \-a address, \-b baud), on a 9600 bit/s line:
  vesk run \-d /dev/ttyUSB0 \-a 1 \-b 9600 up wait 2s stop
Drive domes 1 and 2 from the keyboard (Tab picks the next; the screen fits an 80x24 terminal):
  vesk joystick \-d /dev/ttyUSB0 \-a 1 \-a 2
Decode a capture of a line, one frame a line:
  vesk decode capture.bin
The HTTP bridge for the domes of a config file (with an [onvif] section it is also an ONVIF
device that NVRs, Home Assistant and Frigate drive):
  vesk serve \-\-config /etc/vesk/serve.toml
.fi
[SEE ALSO]
The documents installed with the program in share/doc/vesk below its prefix
(/usr/share/doc/vesk from the Debian package): tool.md, this program in full; serve.md, the
HTTP bridge and its service; onvif.md, the bridge's ONVIF front and how video systems use it;
protocol.md, the frames on the line; examples/serve.toml, the bridge's example config.
EXAMPLES
} >"$include"
help2man --no-info --name "drive Vesk speed domes on a serial line" --include "$include" \
  --output "$output" "$vesk"
