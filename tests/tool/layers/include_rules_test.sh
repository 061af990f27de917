#!/bin/sh
# The include rule on this tree, and on small trees that break it once each (a rule that
# cannot fail would pass them too).
# Usage: include_rules_test.sh SOURCE_DIR
set -u
here=$(dirname "$0")
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

if ! sh "$here/include_rules.sh" "$source_dir/tools"; then
  echo "FAIL: tools/ breaks the layer rule (above)"
  status=1
fi

# case: file, its text, the complaint expected (empty: none)
check() {
  rm -rf "$work/tools"
  mkdir -p "$work/tools/$(dirname "$1")"
  printf '%s\n' "$2" >"$work/tools/$1"
  said=$(sh "$here/include_rules.sh" "$work/tools")
  result=$?
  if [ -z "$3" ]; then
    [ $result -eq 0 ] || { echo "FAIL: $1 with '$2' refused: $said"; status=1; }
  elif [ $result -eq 0 ] || ! echo "$said" | grep -qF "$3"; then
    echo "FAIL: $1 with '$2': expected '$3', got '$said'"
    status=1
  fi
}
check wire/a.cpp '#include "tools/wire/b.h"' ""
check host/a.cpp '#include "tools/line/b.h"' ""
check cli/a.cpp '#include "tools/serve/b.h"' ""
check cli/a.cpp '#include <CLI/CLI.hpp>' ""
check host/a.cpp '#include "driver/wire_protocol.h"' ""
check wire/a.h '#include "tools/line/b.h"' "a layer above wire/"
check line/a.cpp '  #  include "tools/host/b.h"' "a layer above line/"
check sim/a.cpp '#include "tools/host/b.h"' "a layer above sim/"
check host/a.cpp '#include "tools/sim/b.h"' "a layer above host/"
check serve/a.cpp '#include "tools/cli/commands.h"' "a layer above serve/"
check serve/a.cpp '#include "tools/onvif/b.h"' ""
check onvif/a.cpp '#include "tools/host/b.h"' "a layer above onvif/"
check onvif/a.cpp '#include "tools/http/b.h"' ""
check serve/a.cpp '#include "tools/http/b.h"' ""
check http/a.cpp '#include "tools/onvif/b.h"' "a layer above http/"
check http/a.cpp '#include "tools/clock/b.h"' ""
check clock/a.cpp '#include "tools/http/b.h"' "a layer above clock/"
check http/a.cpp '#include "tools/serve/b.h"' "a layer above http/"
check serve/a.cpp '#include "tools/mqtt/b.h"' ""
check mqtt/a.cpp '#include "tools/serve/b.h"' "a layer above mqtt/"
check mqtt/a.cpp '#include "tools/config/b.h"' ""
check onvif/a.cpp '#include "tools/config/b.h"' ""
check config/a.h '#include "tools/http/b.h"' "a layer above config/"
check mqtt/a.cpp '#include "tools/onvif/b.h"' "a layer above mqtt/"
check serve/a.cpp '#include <CLI/CLI.hpp>' "only cli/ may"
check line/a.cpp '#include <libserialport.h>' ""
check cli/a.cpp '#include <libserialport.h>' "only line/ may"
check wire/a.cpp '#include <mutex>' "wire/ is pure"
check wire/a.cpp 'auto t = std::chrono::steady_clock::now();' "wire/ is pure"
check serve/bridge.h '#include <nlohmann/json.hpp>' "in its own types"
check serve/onvif_domes.cpp '#include "tools/serve/view_json.h"' "in its own types"
check serve/http_api.cpp '#include <nlohmann/json.hpp>' ""
check line/a.cpp '#include "b.h"' "without its folder"
check a.cpp '' "not in a layer's folder"
check extra/a.cpp '' "not in a layer's folder"
exit $status
