// What the fuzz targets share: a check that aborts with a message (so both
// libFuzzer and the replay driver keep the input), and log lines formatted
// in full but dropped, so the code that writes them is exercised without
// filling the terminal.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "log/log.h"

inline void fuzz_check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

inline const bool kFuzzLogsDropped = [] {
  kestrune::log::set_filter("debug");
  kestrune::log::set_capture([](void*, std::string_view) {}, nullptr);
  return true;
}();
