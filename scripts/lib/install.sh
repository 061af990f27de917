# shellcheck shell=bash
# Installing Debian packages for the scripts, sourced by each of them (bash).
#   install_missing WHO [--architecture ARCH]... PACKAGE...
#       installs those of the packages that are not installed yet, with one message naming
#       them; quick and silent when all are there.
#   apt_install WHO APT-ARGUMENT...
#       apt-get update, then apt-get install with those arguments.
# Both need root to install and say so when run without it; both wait up to ten minutes for
# apt's and dpkg's locks, which another install on the machine may hold. WHO names the script
# in the messages. They return non-zero on failure, so a caller with `set -e` stops there.

installer_apt_get() {
  apt-get -o DPkg::Lock::Timeout=600 "$@"
}

installer_is_installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

apt_install() {
  local who=$1
  shift
  if (($(id -u) != 0)); then
    echo "${who}: installing $* needs root: run it as root (or install them with apt-get)" >&2
    return 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  installer_apt_get update -qq || {
    echo "${who}: apt-get update failed" >&2
    return 1
  }
  installer_apt_get install -y -qq --no-install-recommends "$@" || {
    echo "${who}: apt-get install $* failed" >&2
    return 1
  }
}

install_missing() {
  local who=$1
  shift
  local architectures=() missing=() package architecture foreign
  while [[ "${1:-}" == --architecture ]]; do
    architectures+=("$2")
    shift 2
  done
  for package; do
    installer_is_installed "${package}" || missing+=("${package}")
  done
  ((${#missing[@]})) || return 0
  echo "${who}: installing ${missing[*]}"
  if (($(id -u) != 0)); then
    echo "${who}: missing ${missing[*]}; run it as root to install them" >&2
    return 1
  fi
  # Packages of another architecture come from dpkg's multiarch, once it knows that one.
  foreign=" $(dpkg --print-foreign-architectures | tr '\n' ' ') "
  for architecture in "${architectures[@]}"; do
    [[ "${foreign}" == *" ${architecture} "* ]] || dpkg --add-architecture "${architecture}" || return 1
  done
  apt_install "${who}" "${missing[@]}"
}
