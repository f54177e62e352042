/*
 * Picks the directory holding the UI bundle and turns its two application folders into request
 * handlers. A request path is percent-decoded and split into segments, refusing "..", NUL and
 * backslash. It is then resolved against the canonical root, and the resolved target must stay
 * inside that root. A path that names nothing falls back to the root's index.html. Lookup and read
 * run through run_blocking, and any non-200 result becomes an empty 404. A separate layer adds
 * fixed security headers after the inner handler has answered.
 */
#include "core/web_ui.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "async/runtime.h"
#include "log/log.h"
#include "types/utf8.h"

namespace kestrune::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWebUiLogTarget = "kestrune_core";

// The error_code overload makes an unreadable or missing path give false instead of throwing.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path percent-decoded once; nullopt for a malformed escape.
std::optional<std::string> percent_decode(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    // A '%' needs two characters after it: "a%2" fails, "%41" passes.
    if (i + 2 >= raw.size()) return std::nullopt;
    int hi = hex_value(raw[i + 1]), lo = hex_value(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Decoding happens once, so "%252e" yields the text "%2e", not a dot.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// The relative path named by a decoded request path, or nullopt when the
// path is refused.
std::optional<fs::path> relative_path(std::string_view decoded) {
  // Checked after decoding, so "%00" and "%5C" are refused as well.
  if (decoded.find('\0') != std::string_view::npos || decoded.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  fs::path rel;
  size_t start = 0;
  // The bound includes size() so the text after the last '/' is visited; "/a/./b/" gives the
  // segments "", "a", ".", "b", "" and the result "a/b".
  while (start <= decoded.size()) {
    size_t end = decoded.find('/', start);
    if (end == std::string_view::npos) end = decoded.size();
    std::string_view segment = decoded.substr(start, end - start);
    // Any ".." refuses the whole path, even "a/../a", which would stay inside.
    if (segment == "..") return std::nullopt;
    if (!segment.empty() && segment != ".") rel /= std::string(segment);
    start = end + 1;
  }
  return rel;
}

// True when `p` (canonical) lies inside `root` (canonical).
bool inside(const fs::path& root, const fs::path& p) {
  // Compares element by element, so root /srv/ui does not contain /srv/ui2/x: "ui" and "ui2"
  // differ.
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    // Running out of elements in p first means p is shorter than root, so it is not inside.
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

struct FileAnswer {
  enum class Kind { File, Refused, Missing } kind = Kind::Missing;
  fs::path file;
};

// Where a relative path leads inside `root`: a file to send, a refusal
// (it leads outside), or nothing (no such file).
FileAnswer locate(const fs::path& root, const fs::path& rel) {
  std::error_code ec;
  // A root that cannot be resolved gives Missing, which serve_path turns into a 404.
  const fs::path base = fs::canonical(root, ec);
  if (ec) return {};
  fs::path candidate = base / rel;
  // symlink_status counts a dangling link as existing, so it is judged by where it points rather
  // than skipped.
  if (!fs::exists(fs::symlink_status(candidate, ec))) return {};
  fs::path real = fs::weakly_canonical(candidate, ec);
  // Refused, unlike Missing, stops serve_path from falling back to the index.
  if (ec || !inside(base, real)) return {FileAnswer::Kind::Refused, {}};
  // A directory is served through its own index.html, which goes through the same existence and
  // containment checks.
  if (fs::is_directory(real, ec)) {
    candidate = real / "index.html";
    if (!fs::exists(fs::symlink_status(candidate, ec))) return {};
    real = fs::weakly_canonical(candidate, ec);
    if (ec || !inside(base, real)) return {FileAnswer::Kind::Refused, {}};
  }
  // Anything that is not a regular file, such as a socket or a directory without an index, counts
  // as missing.
  if (!fs::is_regular_file(real, ec)) return {};
  return {FileAnswer::Kind::File, real};
}

std::optional<std::string> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // The whole file is read into memory in binary mode.
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching end of file is normal here; only bad() signals a failed read.
  if (in.bad()) return std::nullopt;
  return data;
}

struct Served {
  // The default status is 404, so each bare `return {}` below is a not-found answer.
  uint16_t status = 404;
  std::string body;
  std::string content_type;
};

// The whole lookup, run on the blocking pool.
Served serve_path(const fs::path& root, std::string_view raw_path) {
  auto decoded = percent_decode(raw_path);
  if (!decoded) return {};
  auto rel = relative_path(*decoded);
  if (!rel) return {};
  FileAnswer found = locate(root, *rel);
  if (found.kind == FileAnswer::Kind::Refused) return {};
  if (found.kind == FileAnswer::Kind::Missing) {
    // Client-side routes such as "/chats/42" name no file and get the application's index.html; if
    // that index is missing too, the answer is a 404.
    found = locate(root, "index.html");
    if (found.kind != FileAnswer::Kind::File) return {};
  }
  auto data = read_file(found.file);
  if (!data) return {};
  return {200, std::move(*data), std::string(media_type_for(found.file))};
}

}  // namespace

std::optional<fs::path> executable_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  // The path comes from the Linux /proc filesystem, so elsewhere this gives nullopt.
  if (ec || p.empty()) return std::nullopt;
  return p;
}

std::optional<fs::path> resolve_static_dir(const std::optional<std::string>& static_dir,
                                           const std::optional<fs::path>& executable,
                                           std::span<const std::string_view> system_dirs) {
  if (static_dir) {
    std::string trimmed(types::trim_unicode_white_space(*static_dir));
    // A value that is only white space disables the UI without any warning.
    if (trimmed.empty()) return std::nullopt;
    if (is_dir(trimmed)) return fs::path(trimmed);
    log::warn(kWebUiLogTarget, "serve: server.static_dir is set but not a directory; serving API only",
              {{"static_dir", trimmed}});
    return std::nullopt;
  }
  std::vector<fs::path> candidates;
  // A bare executable name has no parent, so only the system directories are tried.
  if (executable && executable->has_parent_path()) {
    const fs::path dir = executable->parent_path();
    candidates.push_back(dir / "static");
    candidates.push_back(dir / "../share/kestrune/static");
  }
  for (std::string_view d : system_dirs) candidates.emplace_back(d);
  for (const auto& c : candidates) {
    // Detected candidates must contain chat-ui, while a configured directory is taken without that
    // check.
    if (is_dir(c) && is_dir(c / "chat-ui")) return c;
  }
  return std::nullopt;
}

std::optional<fs::path> resolve_static_dir(const std::optional<std::string>& static_dir) {
  return resolve_static_dir(static_dir, executable_path(), kSystemStaticDirs);
}

std::string_view media_type_for(const fs::path& file) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "application/xml"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
  };
  // extension() is the last dot suffix: "app.min.JS" gives ".JS", which lowers to ".js"; a name
  // with no dot gives "" and falls to octet-stream.
  std::string ext = file.extension().string();
  // Lowering is ASCII-only and ignores the locale; other bytes pass unchanged.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  return "application/octet-stream";
}

web::Handler directory_service(fs::path root, std::string strip_prefix) {
  return
      [root = std::move(root), prefix = std::move(strip_prefix)](web::Request request) -> async::Task<web::Response> {
        if (request.method != "GET" && request.method != "HEAD") {
          web::Response refused = web::Response::empty(405);
          refused.headers.set("allow", "GET,HEAD");
          co_return refused;
        }
        // The prefix is cut by length without comparing its text, so the path must start with it:
        // "/admin/x" gives "/x", and "/admin" gives "".
        std::string path = request.path.substr(std::min(prefix.size(), request.path.size()));
        auto lookup = [&root, path = std::move(path)] { return serve_path(root, path); };
        Served served = co_await async::run_blocking(lookup);
        // Decode errors, refusals, missing files and read failures all become the same empty 404.
        if (served.status != 200) co_return web::Response::empty(404);
        co_return web::Response::text(200, std::move(served.body), std::move(served.content_type));
      };
}

void mount_web_ui(web::Router& router, const fs::path& bundle) {
  // With "/admin" stripped, both "/admin" and "/admin/" name the admin root and get its
  // index.html.
  web::Handler admin = directory_service(bundle / "admin-ui", "/admin");
  router.route("/admin", web::MethodRouter().get(admin));
  router.route("/admin/{*path}", web::MethodRouter().get(admin));
  // An empty prefix: chat-ui receives the full path of each request no route claims.
  router.fallback(directory_service(bundle / "chat-ui"));
  log::info(kWebUiLogTarget, "serve: web UI mounted (chat-ui at /, admin-ui at /admin)", {{"static_dir", bundle.string()}});
}

web::Layer security_headers() {
  return [](web::Request request, web::Handler next) -> async::Task<web::Response> {
    // The headers are set after the inner handler returns, so they overwrite any that handler set.
    web::Response response = co_await next(std::move(request));
    response.headers.set("Content-Security-Policy",
                         "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
                         "data: blob:; font-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri "
                         "'none'; frame-ancestors 'none'");
    response.headers.set("X-Content-Type-Options", "nosniff");
    response.headers.set("X-Frame-Options", "DENY");
    response.headers.set("Referrer-Policy", "no-referrer");
    co_return response;
  };
}

}  // namespace kestrune::core
