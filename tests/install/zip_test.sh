#!/usr/bin/env bash
# cpack makes the Windows zip; every item is checked: the file list (the run-time files at the
# top, the SDK under sdk\, no folder around them), the DLL's exports, imports, version resource
# and stripped state, the symbol files that match it, Vesk.lib with a host linked against it
# MSVC-style, README.txt's sections, the licence files and the example settings file. The DLL
# is then copied next to an installed host as README.txt says, and driven there.
source "$(dirname "$0")/common.sh"

"$VESK_CPACK" --config "$VESK_BUILD_DIR/CPackConfig.cmake" -C "$VESK_CONFIG" -G ZIP -B "$work/pkg" \
  >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; die "cpack -G ZIP"; }
zips=("$work"/pkg/*.zip)
((${#zips[@]} == 1)) && [[ -f "${zips[0]}" ]] || die "cpack made ${#zips[@]} zips"
zip=${zips[0]}
[[ "$(basename "$zip")" == "Vesk-${VESK_VERSION}-win${VESK_WINDOWS_BITS}.zip" ]] \
  || die "zip named $(basename "$zip")"

echo "--- $(basename "$zip")"
mapfile -t listed < <(cd "$work" && "$VESK_CMAKE" -E tar tf "$zip" | sed 's|/$||' | sort)
printf '%s\n' "${listed[@]}"
expected=(README.txt LICENSE THIRD-PARTY-NOTICES PTZ.ini.example "$VESK_DLL_FILE" Vesk.pdb
  Vesk.dll.debug sdk/include/vesk/driver_interface.h sdk/lib/Vesk.def sdk/lib/Vesk.lib
  "sdk/lib/$VESK_IMPORT_LIBRARY_FILE")
[[ -z "$VESK_TOOL_FILE" ]] || expected+=("$VESK_TOOL_FILE")

root="$work/unpacked"
mkdir -p "$root"
(cd "$root" && "$VESK_CMAKE" -E tar xf "$zip")
mapfile -t files < <(cd "$root" && find . -type f | sed 's|^\./||' | sort)
[[ "$(printf '%s\n' "${files[@]}")" == "$(printf '%s\n' "${expected[@]}" | sort)" ]] \
  || die "the zip holds $(printf '%s ' "${files[@]}"), expected $(printf '%s ' "${expected[@]}")"

cmp "$VESK_SOURCE_DIR/boundary/driver_interface.h" "$root/sdk/include/vesk/driver_interface.h" \
  || die "the zip's header differs from boundary/driver_interface.h"

echo "--- the DLL"
dll="$root/$VESK_DLL_FILE"
format=pei-i386
((VESK_WINDOWS_BITS == 64)) && format=pei-x86-64
[[ "$("$VESK_OBJDUMP" -f "$dll")" == *"file format $format"* ]] \
  || die "$VESK_DLL_FILE is not a $VESK_WINDOWS_BITS-bit DLL"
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
# Stripped and unsigned, with symbols beside it that belong to this very build.
"$VESK_PYTHON" "$VESK_TESTS_DIR/debug_files_check.py" "$VESK_OBJDUMP" "$dll" "$root/Vesk.pdb" \
  "$root/Vesk.dll.debug" || die "the DLL and its symbol files"
# The PDB names the library's functions, as a crash tool shows them.
publics=$("$VESK_PDBUTIL" dump -publics "$root/Vesk.pdb") || die "llvm-pdbutil cannot read Vesk.pdb"
for symbol in FactroyCXDrv SpeedDomeDriver10PtzControl thread_entry; do
  grep -q "S_PUB32 .*${symbol}" <<<"$publics" || die "Vesk.pdb has no public symbol for $symbol"
done
# The linker writes only global functions into the PDB: a file-local one would leave a hole in
# a crash's stack, so every function of the library's own code is in it.
while read -r function; do
  grep -qF "\`${function}\`" <<<"$publics" || die "Vesk.pdb lacks $function, a function of the library"
done < <("$VESK_OBJDUMP" -t "$root/Vesk.dll.debug" | awk '/\(ty +20\)/ && $NF ~ /vesk/ {print $NF}')

echo "--- README.txt"
readme="$root/README.txt"
[[ "$(grep -c '' "$readme")" == "$(grep -c $'\r$' "$readme")" ]] || die "README.txt has lines without CRLF"
for section in Contents Requirements Installing "Settings file" Loading "The driver object" \
    "Fields hosts read" "Preset tours (codes 161 and 162)" "The send callback" Threads \
    "When SendFn blocks" Order "Loading and unloading repeatedly" Licences; do
  grep -qx "${section}"$'\r' "$readme" || die "README.txt has no section '$section'"
done
grep -q "Windows Vista (6.0) or later" "$readme" || die "README.txt does not name the minimum Windows"
grep -q "dwell of 0" "$readme" || die "README.txt does not say what a dwell of 0 does"
grep -q "is silent" "$readme" || die "README.txt does not say that a failed settings write is silent"
grep -q "abandoned, never killed" "$readme" || die "README.txt does not say what happens when SendFn blocks"
grep -q "must not throw" "$readme" || die "README.txt does not say that SendFn must not throw"
grep -q "never write to it" "$readme" || die "README.txt does not say that the frame buffer is read-only"
grep -q "ANSI code page" "$readme" || die "README.txt does not give the display name's code page"
grep -q "typedef struct DomeTable" "$readme" || die "README.txt has no C declaration of the table"
grep -q "System32" "$readme" || die "README.txt does not warn about a service's current directory"
speed_offset=$(sed -n 's/^ *offset \([0-9]*\) .*speed word.*/\1/p' "$readme")
tour_offset=$(sed -n 's/^ *offset \([0-9]*\) .*tour thread handle.*/\1/p' "$readme")
[[ -n "$speed_offset" && -n "$tour_offset" ]] || die "README.txt gives no field offsets"

echo "--- licences"
grep -q "^MIT License" "$root/LICENSE" && grep -q "Permission is hereby granted" "$root/LICENSE" \
  || die "LICENSE is not the MIT licence"
cmp -s "$VESK_SOURCE_DIR/THIRD-PARTY-NOTICES" "$root/THIRD-PARTY-NOTICES" \
  || die "THIRD-PARTY-NOTICES differs from the project's"
for part in "mingw-w64-crt/crt" "mingw-w64-libraries/winpthreads" "libgcc" "libstdc++" \
    "GCC RUNTIME LIBRARY EXCEPTION" "GNU GENERAL PUBLIC LICENSE" "License: ZPL-2.1"; do
  grep -qF "$part" "$root/THIRD-PARTY-NOTICES" || die "THIRD-PARTY-NOTICES says nothing of $part"
done

echo "--- PTZ.ini.example"
example="$root/PTZ.ini.example"
grep -q $'^\\[Vesk\\]\r$' "$example" || die "PTZ.ini.example has no [Vesk] section (with Windows line ends)"
grep -Eq $'^1=12850\r$' "$example" || die "PTZ.ini.example has no example key for dome 1"

if [[ -z "$VESK_ZIP_HOST" || ${#VESK_EMULATOR[@]} -eq 0 ]]; then
  echo "SKIP: no way to run Windows programs here; the zip's contents were checked"
  exit 77
fi

echo "--- a host loading the DLL at run time"
# An installed host: its program folder with the speeds it has tuned. README.txt has the DLL
# (with its PDB) copied next to the host's program, and nothing else.
host="$work/host"
mkdir -p "$host/ini"
printf '; tuned on site\r\n[Vesk]\r\n1=5130\r\n' >"$host/ini/PTZ.ini"
grep -q "copy Vesk.dll and Vesk.pdb into the folder" "$root/README.txt" \
  || die "README.txt does not say which files go next to the host"
cp "$root/$VESK_DLL_FILE" "$root/Vesk.pdb" "$VESK_ZIP_HOST" "$host/"
(cd "$host" && "${VESK_EMULATOR[@]}" "./$(basename "$VESK_ZIP_HOST")" "$VESK_VERSION" 5130) \
  || die "a host next to the DLL could not drive a dome with the host's own speed"

echo "--- a host linked against sdk/lib/Vesk.lib with lld-link"
machine=x86
((VESK_WINDOWS_BITS == 64)) && machine=x64
build="$work/msvc"
mkdir -p "$build"
# The host needs three functions of kernel32; an MSVC-style import library for them.
if ((VESK_WINDOWS_BITS == 64)); then
  printf 'LIBRARY kernel32.dll\nEXPORTS\n  GetStdHandle\n  WriteFile\n  ExitProcess\n' >"$build/kernel32.def"
  "$VESK_DLLTOOL" -m i386:x86-64 -d "$build/kernel32.def" -l "$build/kernel32.lib"
else
  printf 'LIBRARY kernel32.dll\nEXPORTS\n  GetStdHandle@4\n  WriteFile@20\n  ExitProcess@4\n' >"$build/kernel32.def"
  "$VESK_DLLTOOL" -m i386 -k -d "$build/kernel32.def" -l "$build/kernel32.lib"
fi
target=i686-pc-windows-msvc
((VESK_WINDOWS_BITS == 64)) && target=x86_64-pc-windows-msvc
"$VESK_CLANG_CL" --target=$target /c /O1 /GS- /Zl /X -W4 -WX -I "$root/sdk/include" \
  "-DSPEED_WORD_OFFSET=$speed_offset" "-DTOUR_THREAD_OFFSET=$tour_offset" \
  "/Fo$build/msvc_host.obj" -- "$VESK_TESTS_DIR/msvc_host.c" || die "clang-cl msvc_host.c"
safeseh=()
((VESK_WINDOWS_BITS == 64)) || safeseh=(/safeseh)
"$VESK_LLD_LINK" /nologo "/machine:$machine" /subsystem:console,6.0 "${safeseh[@]}" /nodefaultlib \
  /entry:host_main "/out:$host/msvc_host.exe" "$build/msvc_host.obj" "$root/sdk/lib/Vesk.lib" \
  "$build/kernel32.lib" || die "lld-link against sdk/lib/Vesk.lib"
(cd "$host" && "${VESK_EMULATOR[@]}" ./msvc_host.exe) \
  || die "the host linked against sdk/lib/Vesk.lib did not run as README.txt says"
echo "PASS"
