// Shared set-up of the end-to-end serve tests: a data directory per test,
// the environment of a server run, log lines by target.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "server_process.h"

namespace kestrune::testing {

// The messages of the log lines of `target` in standard error, in order, as
// "LEVEL message k=v" (time stamp and target dropped).
inline std::vector<std::string> log_events(const std::string& err, const std::string& target = "kestrune_core") {
  std::vector<std::string> out;
  size_t start = 0;
  const std::string marker = " " + target + ": ";
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    std::string line = err.substr(start, end - start);
    auto at = line.find(marker);
    if (at != std::string::npos) {
      // The level is the word before the target.
      auto level_start = line.rfind(' ', at > 0 ? at - 1 : 0);
      std::string level = line.substr(level_start == std::string::npos ? 0 : level_start + 1,
                                      at - (level_start == std::string::npos ? 0 : level_start + 1));
      out.push_back(level + " " + line.substr(at + marker.size()));
    }
    start = end + 1;
  }
  return out;
}

// Index of the first event starting with `prefix`, or -1.
inline int event_index(const std::vector<std::string>& events, const std::string& prefix) {
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
  }
  return -1;
}

// One request to the server on loopback (Host localhost, connection
// closed); a non-empty body goes as JSON.
inline ParsedResponse send_local_request(uint16_t port, const std::string& method, const std::string& target,
                                         const std::string& body = "") {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  if (!body.empty()) {
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "Connection: close\r\n\r\n" + body;
  return parse_response(raw_http("127.0.0.1", port, req));
}

// One curl call: the status and the body.
struct CurlReply {
  int status = 0;
  std::string body;
};
inline CurlReply curl_call(const std::vector<std::string>& args) {
  std::string cmd = "curl -sS --max-time 60 -w '\\n%{http_code}'";
  for (const auto& a : args) {
    std::string q = "'";
    for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    cmd += " " + q + "'";
  }
  std::string out = shell(cmd);
  auto nl = out.rfind('\n');
  if (nl == std::string::npos) return {0, out};
  return {std::atoi(out.substr(nl + 1).c_str()), out.substr(0, nl)};
}

// A data directory (XDG_DATA_HOME and HOME) for one test.
struct ServeEnv {
  TempDir dir;
  std::map<std::string, std::string> env() const {
    return {{"XDG_DATA_HOME", dir.path()}, {"HOME", dir.path()}, {"SPDLOG_LEVEL", "info"}};
  }
  std::string db() const { return dir.path() + "/kestrune/data.db"; }
  // Runs one SQL text through the sqlite3 program on the store.
  std::string sql(const std::string& statement) const {
    return shell("sqlite3 '" + db() + "' \"" + statement + "\"");
  }
};

}  // namespace kestrune::testing
