# Sourced by the scripts that build before they work: installs what is needed, configures
# build/ when it is new, and gives build_quietly, which builds targets and shows the log only
# when the build fails.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build"
bash "$ROOT/scripts/setup.sh"
if [[ ! -f "$BUILD/CMakeCache.txt" ]]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIKM_TOOLS_DIR="$BUILD/tools" >/dev/null
fi

build_quietly() {  # log file, targets...
  local log="$1"; shift
  if ! cmake --build "$BUILD" -j"$(nproc)" --target "$@" >"$log" 2>&1; then
    cat "$log"
    exit 1
  fi
}
