# Shared by the install and package tests: settings of the build under test and the host
# project that is built against an installed library.
set -euo pipefail

# shellcheck source=/dev/null
source "$1"   # written by tests/install/CMakeLists.txt: paths, tools and flags of this build

die() { echo "FAIL: $*" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-$(basename "$0" .sh).XXXXXX")
cleanup_work() { rm -rf "$work"; }
trap cleanup_work EXIT

# Builds the consumer host in $work/<name> finding the library with $2 (cmake or pkg-config),
# runs it in an empty current directory and checks it loaded the library from $3.
# Extra arguments go to the consumer's configure step.
build_and_run_consumer() {
  local name=$1 find_with=$2 libdir=$3
  shift 3
  local dir="$work/$name"
  echo "--- consumer with ${find_with} (${name})"
  "$VESK_CMAKE" -S "$VESK_CONSUMER_SOURCE" -B "$dir/build" -G "$VESK_GENERATOR" \
    -DCMAKE_BUILD_TYPE=Debug -DVESK_FIND_WITH="$find_with" \
    -DCMAKE_C_COMPILER="$VESK_CC" -DCMAKE_CXX_COMPILER="$VESK_CXX" \
    -DCMAKE_C_FLAGS="$VESK_C_FLAGS" -DCMAKE_CXX_FLAGS="$VESK_CXX_FLAGS" \
    -DCMAKE_EXE_LINKER_FLAGS="$VESK_EXE_LINKER_FLAGS" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF \
    -DVESK_WARNINGS_AS_ERRORS="$VESK_WARNINGS_AS_ERRORS" \
    "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; die "consumer configure (${name})"; }
  grep -E 'VeskConfig.cmake:|vesk.pc:' "$dir.configure.log" || true
  "$VESK_CMAKE" --build "$dir/build" -j2 >"$dir.build.log" 2>&1 \
    || { cat "$dir.build.log"; die "consumer build (${name})"; }

  local loaded
  loaded=$(ldd "$dir/build/consumer_host" | awk '/libvesk/ {print $3}')
  [[ "$(readlink -f "$loaded")" == "$(readlink -f "$libdir")/$VESK_LIBRARY_FILE" ]] \
    || die "consumer_host (${name}) loads '${loaded}', not the library in ${libdir}"

  mkdir -p "$dir/run"
  (cd "$dir/run" && "$dir/build/consumer_host") || die "consumer_host (${name}) failed"
}

# Fails when what the dynamic linker or the program reads of an installed binary names the
# build tree: its dynamic section (RPATH, RUNPATH, NEEDED), and the strings of the binary
# without its debug information (which names the build tree by design).
check_no_build_path() {
  local binary=$1 section strings_found build_dir
  build_dir=$(readlink -f "$VESK_BUILD_DIR")
  section=$(readelf -d "$binary") || die "readelf -d $binary"
  if grep -F -e "$build_dir" -e "$VESK_BUILD_DIR" <<<"$section"; then
    die "the dynamic section of $binary names the build tree"
  fi
  "$VESK_STRIP" -o "$work/stripped" "$binary" || die "$VESK_STRIP $binary"
  strings_found=$(strings -a "$work/stripped")
  if grep -F -e "$build_dir" -e "$VESK_BUILD_DIR" <<<"$strings_found"; then
    die "$binary holds a path of the build tree"
  fi
}

# Checks the manual page: compressed, made by help2man, with its examples and other pages.
check_man_page() {
  local page=$1 text
  if [[ "$page" != *.gz ]] || ! gzip -t "$page"; then die "no compressed manual page $page"; fi
  text=$(gzip -dc "$page")
  grep -q '^\.TH VESK "1"' <<<"$text" || die "$page is not vesk's manual page"
  grep -q '^\.SH EXAMPLES' <<<"$text" || die "$page has no EXAMPLES"
  grep -q '^\.SH "SEE ALSO"' <<<"$text" || die "$page has no SEE ALSO"
}

# Every document an installed document links to beside it (name.md, name.json) is installed too.
check_docs_linked_installed() {
  local dir=$1 doc target
  for doc in "$dir"/*.md; do
    while read -r target; do
      [[ -f "$dir/$target" ]] || die "$(basename "$doc") links to $target, which is not installed"
    done < <(grep -o '](\([A-Za-z0-9_-]*\.\(md\|json\)\)' "$doc" | sed 's/^](//' | sort -u)
  done
}

# Runs the installed tool's info command and checks the driver library it loads is the one
# installed beside it in $2, not another copy on the machine.
check_tool_uses_library_in() {
  local tool=$1 libdir=$2 loaded
  mkdir -p "$work/tool-run"
  loaded=$(cd "$work/tool-run" && LD_DEBUG=files "$tool" info 2>&1 >/dev/null \
    | sed -n 's/.*[[:space:]]file=\([^ ]*libvesk[^ ]*\) .*dynamically loaded.*/\1/p' | head -n1)
  [[ -n "$loaded" ]] || die "$tool info loaded no driver library"
  [[ "$(readlink -f "$loaded")" == "$(readlink -f "$libdir")/$VESK_LIBRARY_FILE" ]] \
    || die "$tool info loads $loaded, not the library installed in $libdir"
}
