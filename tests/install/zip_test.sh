#!/usr/bin/env bash
# cpack makes the Windows zip; check it holds the DLL, the header, the example settings file
# and the loading notes, that the DLL needs nothing from outside Windows, and that a host
# copied next to the unpacked DLL loads it and drives a dome as the notes say.
source "$(dirname "$0")/common.sh"

"$VESK_CPACK" --config "$VESK_BUILD_DIR/CPackConfig.cmake" -C "$VESK_CONFIG" -G ZIP -B "$work/pkg" \
  >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; die "cpack -G ZIP"; }
zips=("$work"/pkg/*.zip)
((${#zips[@]} == 1)) && [[ -f "${zips[0]}" ]] || die "cpack made ${#zips[@]} zips"
zip=${zips[0]}
top="Vesk-${VESK_VERSION}-win32"
[[ "$(basename "$zip")" == "$top.zip" ]] || die "zip named $(basename "$zip")"

echo "--- $(basename "$zip")"
mapfile -t listed < <(cd "$work" && "$VESK_CMAKE" -E tar tf "$zip" | sed 's|/$||' | sort)
printf '%s\n' "${listed[@]}"
mkdir -p "$work/x"
(cd "$work/x" && "$VESK_CMAKE" -E tar xf "$zip")
root="$work/x/$top"
expected=(README.txt "$VESK_DLL_FILE" include/vesk/driver_interface.h ini/PTZ.ini lib/Vesk.def
  "lib/$VESK_IMPORT_LIBRARY_FILE")
[[ -z "$VESK_TOOL_FILE" ]] || expected+=("$VESK_TOOL_FILE")
mapfile -t files < <(cd "$root" && find . -type f | sed 's|^\./||' | sort)
[[ "$(printf '%s\n' "${files[@]}")" == "$(printf '%s\n' "${expected[@]}" | sort)" ]] \
  || die "the zip holds $(printf '%s ' "${files[@]}"), expected $(printf '%s ' "${expected[@]}")"

cmp "$VESK_SOURCE_DIR/boundary/driver_interface.h" "$root/include/vesk/driver_interface.h" \
  || die "the zip's header differs from boundary/driver_interface.h"

dll="$root/$VESK_DLL_FILE"
[[ "$("$VESK_OBJDUMP" -f "$dll")" == *"file format pei-i386"* ]] || die "$VESK_DLL_FILE is not a 32-bit DLL"
headers=$("$VESK_OBJDUMP" -p "$dll")
# Exactly the exports of the export list, each at its ordinal; README.txt lists them the same.
exported=$(awk '/Ordinal Base/ {base = $NF}
  /\[Ordinal\/Name Pointer\] Table/ {table = 1; next}
  table && NF == 0 {table = 0}
  table {gsub(/[][]/, " "); print $1 + base, $2}' <<<"$headers" | sort)
wanted=$(grep -E '^[A-Za-z]' "$VESK_SOURCE_DIR/resources/exports.txt" | awk '{print $2, $1}' | sort)
[[ "$exported" == "$wanted" ]] || die "$VESK_DLL_FILE exports"$'\n'"$exported"$'\n'"instead of"$'\n'"$wanted"
while read -r ordinal name; do
  grep -q "^[[:space:]]*${ordinal} ${name}[[:space:]]" "$root/README.txt" \
    || die "README.txt does not list export $ordinal $name"
done <<<"$wanted"
# Only Windows' own DLLs, or ones the zip brings along.
while read -r needed; do
  case "${needed,,}" in
    kernel32.dll | user32.dll | advapi32.dll | msvcrt.dll | ws2_32.dll | api-ms-win-*) ;;
    *) [[ -f "$root/$needed" ]] || die "$VESK_DLL_FILE needs $needed, which is neither Windows' nor in the zip" ;;
  esac
done < <(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers")

ini="$root/ini/PTZ.ini"
grep -q $'^\\[Vesk\\]\r$' "$ini" || die "ini/PTZ.ini has no [Vesk] section (with Windows line ends)"
grep -Eq $'^[0-9]+=[0-9]+\r$' "$ini" || die "ini/PTZ.ini has no example key"

if [[ -z "$VESK_ZIP_HOST" || ${#VESK_EMULATOR[@]} -eq 0 ]]; then
  echo "SKIP: no way to run Windows programs here; the zip's contents were checked"
  exit 77
fi
cp "$VESK_ZIP_HOST" "$root/"
(cd "$root" && "${VESK_EMULATOR[@]}" "./$(basename "$VESK_ZIP_HOST")") \
  || die "a host next to the unpacked DLL could not drive a dome"
echo "PASS"
