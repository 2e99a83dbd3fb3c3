# Shared set-up of scripts/test and scripts/demo: Debian packages, build directories, jobs.
# Sourced, not run.

ZEL_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ZEL_BUILD=${ZEL_BUILD_DIR:-$ZEL_ROOT/build}
ZEL_JOBS=${ZEL_JOBS:-$(nproc 2>/dev/null || echo 2)}
# Line tables only (-g1): enough for sanitizer and crash stacks, a quarter less compile time.
ZEL_RELEASE_FLAGS="-O2 -g1 -DNDEBUG"
ZEL_SANITIZER_FLAGS="-O1 -g1 -DNDEBUG"

ZEL_PACKAGES=(cmake g++ make ninja-build ccache pkg-config
  libeigen3-dev googletest libgtest-dev libbenchmark-dev
  libnanoflann-dev libopenblas-dev liblapack-dev
  clang-14 libclang-rt-14-dev libcli11-dev libstb-dev
  python3-dev pybind11-dev python3-pybind11 python3-numpy python3-pytest python3-scipy
  libhwy-dev libfast-float-dev zlib1g-dev libopenmpi-dev openmpi-bin)

# Installs the Debian packages that are missing (as root), or prints the apt-get line to run.
zel_install_packages() {
  local missing=() p
  for p in "${ZEL_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "== installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "Missing packages. Run as root:"
    echo "  apt-get update && apt-get install -y ${missing[*]}"
    return 1
  fi
}

# zel_configure DIR [cmake options...]
zel_configure() {
  local dir=$1
  shift
  local launcher=()
  command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S "$ZEL_ROOT" -B "$dir" -G Ninja "${launcher[@]}" "$@" >"$dir.configure.log" 2>&1 || {
    cat "$dir.configure.log"
    return 1
  }
}

# zel_build DIR [targets...]
zel_build() {
  local dir=$1
  shift
  if [ $# -gt 0 ]; then
    cmake --build "$dir" -j "$ZEL_JOBS" --target "$@"
  else
    cmake --build "$dir" -j "$ZEL_JOBS"
  fi
}
