#!/usr/bin/env bash
# cmake --install into a fresh prefix, move the tree elsewhere (nothing may point back), then
# build and run a host against it with find_package(Vesk) and with pkg-config.
source "$(dirname "$0")/common.sh"

"$VESK_CMAKE" --install "$VESK_BUILD_DIR" --config "$VESK_CONFIG" --prefix "$work/staged" >/dev/null
mv "$work/staged" "$work/prefix"
prefix="$work/prefix"
echo "--- installed files"
(cd "$prefix" && find . \( -type f -o -type l \) | sort)

lib="$prefix/$VESK_LIBDIR"
[[ -f "$lib/$VESK_LIBRARY_FILE" && ! -L "$lib/$VESK_LIBRARY_FILE" ]] || die "no $VESK_LIBRARY_FILE"
[[ "$(readlink "$lib/$VESK_SONAME_FILE")" == "$VESK_LIBRARY_FILE" ]] \
  || die "$VESK_SONAME_FILE does not link to $VESK_LIBRARY_FILE"
[[ "$(readlink "$lib/$VESK_LINKER_FILE")" == "$VESK_SONAME_FILE" ]] \
  || die "$VESK_LINKER_FILE does not link to $VESK_SONAME_FILE"
soname=$(objdump -p "$lib/$VESK_LIBRARY_FILE" | awk '$1 == "SONAME" {print $2}')
[[ "$soname" == "$VESK_SONAME_FILE" ]] || die "SONAME is '${soname}'"
[[ ! "$(objdump -p "$lib/$VESK_LIBRARY_FILE")" =~ R(UN)?PATH ]] || die "the installed library keeps an RPATH"
check_no_build_path "$lib/$VESK_LIBRARY_FILE"

exports=$(nm -D --defined-only "$lib/$VESK_LIBRARY_FILE" | awk '$2 == "T" {print $3}' | sort | tr '\n' ' ')
[[ "$exports" == "FactroyCXDrv GetConnectType GetDefaultComParam GetDrvInfo GetUsertypeParam " ]] \
  || die "exported functions: ${exports}"

cmp "$VESK_SOURCE_DIR/boundary/driver_interface.h" "$prefix/$VESK_INCLUDEDIR/vesk/driver_interface.h" \
  || die "installed header differs from boundary/driver_interface.h"
for f in LICENSE THIRD-PARTY-NOTICES; do
  cmp "$VESK_SOURCE_DIR/$f" "$prefix/$VESK_DOCDIR/$f" || die "installed $VESK_DOCDIR/$f differs from the project's"
done
for f in VeskConfig.cmake VeskConfigVersion.cmake VeskTargets.cmake; do
  [[ -f "$lib/cmake/Vesk/$f" ]] || die "no $VESK_LIBDIR/cmake/Vesk/$f"
done
[[ -f "$lib/pkgconfig/vesk.pc" ]] || die "no $VESK_LIBDIR/pkgconfig/vesk.pc"
if [[ -n "$VESK_TOOL_FILE" ]]; then
  [[ -x "$prefix/$VESK_BINDIR/$VESK_TOOL_FILE" ]] || die "no $VESK_BINDIR/$VESK_TOOL_FILE"
  check_no_build_path "$prefix/$VESK_BINDIR/$VESK_TOOL_FILE"
  check_tool_uses_library_in "$prefix/$VESK_BINDIR/$VESK_TOOL_FILE" "$lib"
  check_man_page "$prefix/$VESK_MANDIR/man1/vesk.1.gz"
  # The unit starts the vesk of the prefix it was installed under.
  grep -qx "ExecStart=$work/staged/$VESK_BINDIR/vesk serve --config /etc/vesk/serve.toml" \
    "$prefix/lib/systemd/system/vesk-serve.service" || die "the unit's ExecStart is not under the prefix"
  check_docs_linked_installed "$prefix/$VESK_DOCDIR"
fi

grep -q '^Version: '"$VESK_VERSION"'$' "$lib/pkgconfig/vesk.pc" || die "vesk.pc version"

build_and_run_consumer cmake cmake "$lib" -DCMAKE_PREFIX_PATH="$prefix"
PKG_CONFIG_LIBDIR="$lib/pkgconfig" build_and_run_consumer pkgconfig pkg-config "$lib"

# A host that asks for another major version must not get this one.
mkdir -p "$work/major"
cat >"$work/major/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(WantsNextMajor NONE)
find_package(Vesk $((${VESK_VERSION%%.*} + 1)) CONFIG REQUIRED)
CMAKE
if "$VESK_CMAKE" -S "$work/major" -B "$work/major/build" -DCMAKE_PREFIX_PATH="$prefix" \
     -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work/major.log" 2>&1; then
  die "find_package(Vesk $((${VESK_VERSION%%.*} + 1))) accepted version $VESK_VERSION"
fi
echo "PASS"
