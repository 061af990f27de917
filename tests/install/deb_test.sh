#!/usr/bin/env bash
# cpack -G DEB, then install the package on this machine with dpkg -i, check that its files
# are where dpkg says, build and run a host against the system-wide copy, and remove it again.
source "$(dirname "$0")/common.sh"

command -v dpkg-deb >/dev/null || { echo "SKIP: no dpkg on this machine"; exit 77; }

command -v lintian >/dev/null || die "lintian is missing (scripts/install-deps installs it)"

"$VESK_CPACK" --config "$VESK_BUILD_DIR/CPackConfig.cmake" -C "$VESK_CONFIG" -G DEB -B "$work/pkg" \
  >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; die "cpack -G DEB"; }
debs=("$work"/pkg/*.deb)
((${#debs[@]} == 1)) && [[ -f "${debs[0]}" ]] || die "cpack made ${#debs[@]} packages"
deb=${debs[0]}
echo "--- $(basename "$deb")"
dpkg-deb -I "$deb"

field() { dpkg-deb -f "$deb" "$1"; }
contains() {
  local wanted=$1 item
  shift
  for item; do [[ "$item" == "$wanted" ]] && return 0; done
  return 1
}
[[ "$(field Package)" == vesk ]] || die "package name '$(field Package)'"
[[ "$(field Version)" == "$VESK_VERSION" ]] || die "version '$(field Version)'"
# The architecture the packaged library is built for, read from its ELF header.
dpkg-deb -x "$deb" "$work/unpacked"
case "$(file -bL "$work/unpacked/usr/$VESK_LIBDIR/$VESK_LIBRARY_FILE")" in
  *"64-bit LSB"*x86-64*) architecture=amd64 ;;
  *"64-bit LSB"*aarch64*) architecture=arm64 ;;
  *"32-bit LSB"*ARM*EABI5*) architecture=armhf ;;
  *) die "unknown library: $(file -bL "$work/unpacked/usr/$VESK_LIBDIR/$VESK_LIBRARY_FILE")" ;;
esac
[[ "$(field Architecture)" == "$architecture" ]] || die "architecture '$(field Architecture)' for an $architecture library"
[[ "$(field Maintainer)" == *@* ]] || die "maintainer '$(field Maintainer)'"
[[ "$(field Description)" == *Vesk* ]] || die "description '$(field Description)'"
# What dpkg-shlibdeps found the library needs.
for dep in libc6 libstdc++6; do
  [[ "$(field Depends)" == *"$dep "* ]] || die "Depends '$(field Depends)' lacks $dep"
done

mapfile -t packaged < <(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|; s|/$||' | grep -v '^$' | sort)
for path in "${packaged[@]}"; do
  [[ "$path" == /usr || "$path" == /usr/* ]] || die "$path lies outside /usr"
done
expected=("/usr/$VESK_LIBDIR/$VESK_LIBRARY_FILE" "/usr/$VESK_LIBDIR/$VESK_SONAME_FILE"
  "/usr/$VESK_LIBDIR/$VESK_LINKER_FILE" "/usr/$VESK_INCLUDEDIR/vesk/driver_interface.h"
  "/usr/$VESK_LIBDIR/cmake/Vesk/VeskConfig.cmake" "/usr/$VESK_LIBDIR/pkgconfig/vesk.pc"
  "/usr/$VESK_DOCDIR/LICENSE" "/usr/$VESK_DOCDIR/THIRD-PARTY-NOTICES" "/usr/$VESK_DOCDIR/copyright"
  "/usr/$VESK_DOCDIR/changelog.gz" "/usr/$VESK_DOCDIR/protocol.md")
[[ -z "$VESK_TOOL_FILE" ]] || expected+=("/usr/$VESK_BINDIR/$VESK_TOOL_FILE" "/usr/$VESK_MANDIR/man1/vesk.1.gz"
  "/usr/$VESK_DOCDIR/tool.md" "/usr/$VESK_DOCDIR/serve.md" "/usr/$VESK_DOCDIR/onvif.md" "/usr/$VESK_DOCDIR/mqtt.md"
  "/usr/$VESK_DOCDIR/examples/serve.toml" /usr/lib/systemd/system/vesk-serve.service)
for path in "${expected[@]}"; do
  contains "$path" "${packaged[@]}" || die "the package lacks $path"
done
check_no_build_path "$work/unpacked/usr/$VESK_LIBDIR/$VESK_LIBRARY_FILE"
if [[ -n "$VESK_TOOL_FILE" ]]; then
  check_no_build_path "$work/unpacked/usr/$VESK_BINDIR/$VESK_TOOL_FILE"
  check_man_page "$work/unpacked/usr/$VESK_MANDIR/man1/vesk.1.gz"
  check_docs_linked_installed "$work/unpacked/usr/$VESK_DOCDIR"
  grep -qx "ExecStart=/usr/bin/vesk serve --config /etc/vesk/serve.toml" \
    "$work/unpacked/usr/lib/systemd/system/vesk-serve.service" || die "the unit's ExecStart is not /usr/bin/vesk"
fi

# Debian's own checks of a package: errors fail the test, warnings are shown.
echo "--- lintian"
lintian --fail-on error --tag-display-limit 0 "$deb" || die "lintian reports errors on $(basename "$deb")"

if [[ "$VESK_CROSSCOMPILING" == TRUE ]]; then
  echo "PASS (a package for another architecture: its contents are checked, it is not installed)"
  exit 0
fi
[[ "$architecture" == "$(dpkg --print-architecture)" ]] || die "a $architecture package from a native build"
if (($(id -u) != 0)); then
  echo "SKIP: installing the package needs root"
  exit 77
fi

# One run of this test at a time on the machine, whichever tree it comes from.
exec 9>/tmp/vesk-deb-test.lock
flock -w 900 9 || die "another run of this test held its lock for 15 minutes"
if [[ "$(dpkg-query -W -f='${db:Status-Abbrev}' vesk 2>/dev/null)" == ?i* ]]; then
  echo "SKIP: a vesk package is already installed on this machine; left as it is"
  exit 77
fi

# dpkg refuses to start while apt or another dpkg runs; wait for it rather than fail.
dpkg_retrying() {
  local deadline=$((SECONDS + 300)) out
  until out=$(dpkg "$@" 2>&1); do
    if [[ "$out" == *lock* ]] && ((SECONDS < deadline)); then sleep 2; continue; fi
    echo "$out" >&2
    return 1
  done
  echo "$out"
}
remove_package() { dpkg_retrying --purge vesk >/dev/null || true; }
trap 'remove_package; cleanup_work' EXIT

dpkg_retrying -i "$deb" || die "dpkg -i"
[[ "$(dpkg-query -W -f='${db:Status-Abbrev}' vesk)" == ii* ]] || die "dpkg does not show vesk installed"

mapfile -t listed < <(dpkg -L vesk | sort)
for path in "${listed[@]}"; do
  [[ -e "$path" || -L "$path" ]] || die "dpkg -L lists $path, which is not on disk"
done
for path in "${packaged[@]}"; do
  contains "$path" "${listed[@]}" || die "dpkg -L does not list $path"
done
[[ "$(ldconfig -p)" == *"$VESK_SONAME_FILE "* ]] || die "the dynamic linker's cache has no $VESK_SONAME_FILE"

if [[ -n "$VESK_TOOL_FILE" ]]; then
  check_tool_uses_library_in "/usr/$VESK_BINDIR/$VESK_TOOL_FILE" "/usr/$VESK_LIBDIR"
fi
# The system-wide copy, found without hints.
build_and_run_consumer system-cmake cmake "/usr/$VESK_LIBDIR"
build_and_run_consumer system-pkgconfig pkg-config "/usr/$VESK_LIBDIR"

dpkg_retrying -r vesk >/dev/null || die "dpkg -r"
for path in "${expected[@]}"; do
  [[ ! -e "$path" && ! -L "$path" ]] || die "$path is still there after dpkg -r"
done
remove_package
echo "PASS"
