// What the fuzz targets share: a check that aborts with a message (so both
// libFuzzer and the replay driver keep the input), log lines formatted in
// full but dropped (so the code that writes them is exercised without
// filling the terminal), and a way to cut a body into feeds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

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

// `body` cut into pieces whose lengths cycle through 1..stride.
inline std::vector<std::string_view> fuzz_cut(std::string_view body, unsigned stride) {
  std::vector<std::string_view> pieces;
  size_t step = 1;
  while (!body.empty()) {
    size_t n = std::min<size_t>(step, body.size());
    pieces.push_back(body.substr(0, n));
    body.remove_prefix(n);
    step = step % stride + 1;
  }
  return pieces;
}
