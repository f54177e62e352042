# Shared by scripts/run, scripts/test and scripts/bench. Sourced, not run.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup"
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
jobs="${KESTRUNE_JOBS:-$(nproc)}"

# configure DIR [CMAKE ARGS...]: (re)configure a build tree when needed.
configure() {
  local dir="$1"; shift
  if [[ ! -f "$dir/build.ninja" ]]; then
    cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
  fi
}

# The release tree: the program users run. scripts/run builds and starts it;
# scripts/test runs the end-to-end tests against it too.
release_build="$root/build/release"
build_release() {
  configure "$release_build" -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_TESTS=OFF -DKESTRUNE_BENCH=OFF
  cmake --build "$release_build" --target kestrune -j "$jobs"
}
