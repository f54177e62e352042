/*
 * Implements `kestrune self-update`. The latest release's JSON is fetched and parsed, and its tag
 * is compared with the running version. Unless only checking, the tarball, signature and
 * certificate assets for this build's target are downloaded into a private temporary directory.
 * cosign must verify the tarball against the release workflow's identity before anything is
 * extracted. The kestrune binary is then read from the gzip tar in memory and written next to the
 * running executable, which it replaces by rename. Each failing step is wrapped with a context
 * naming its stage.
 */
#include "cli/self_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <system_error>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "backup/archive_library.h"
#include "cli/process.h"
#include "http/client.h"
#include "http/status.h"
#include "http/url.h"
#include "process/process.h"
#include "types/json.h"
#include "types/version.h"

namespace kestrune::cli {

namespace {

namespace fs = std::filesystem;
using types::Error;
using types::Json;
using types::JsonCursor;

// Reads the member's value and rejects anything but a JSON string through the cursor's data
// failure.
std::string read_string_member(JsonCursor& cur) {
  Json v = cur.read_value();
  if (!v.is_string()) cur.fail_data(types::invalid_type_message(v, "a string"));
  return v.get<std::string>();
}

// Marks `key` as seen, failing when it was seen before.
void mark_once(JsonCursor& cur, bool& seen, std::string_view key) {
  if (seen) cur.fail_data(fmt::format("duplicate field `{}`", key));
  seen = true;
}

// Unknown keys are skipped; name and browser_download_url must each appear exactly once, in any
// order.
GithubAsset read_asset(JsonCursor& cur) {
  GithubAsset asset;
  bool has_name = false;
  bool has_url = false;
  cur.read_members("struct GithubAsset", [&](const std::string& key) {
    if (key == "name") {
      mark_once(cur, has_name, key);
      asset.name = read_string_member(cur);
    } else if (key == "browser_download_url") {
      mark_once(cur, has_url, key);
      asset.browser_download_url = read_string_member(cur);
    } else {
      cur.skip_value();
    }
  });
  if (!has_name) cur.fail_data("missing field `name`");
  if (!has_url) cur.fail_data("missing field `browser_download_url`");
  return asset;
}

uint64_t version_part(std::string_view part) {
  // One leading '+' is dropped, and the rest must be decimal digits that fit uint64_t, else the
  // part counts as 0: "12" gives 12, "+4" gives 4, and "3-rc1" and "" give 0.
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  uint64_t value = 0;
  const char* end = part.data() + part.size();
  auto [ptr, ec] = std::from_chars(part.data(), end, value);
  if (part.empty() || ec != std::errc() || ptr != end) return 0;
  return value;
}

// Every leading 'v' is removed, so "v1.2.0" and "vv1.2.0" both become "1.2.0".
std::string_view strip_leading_v(std::string_view tag) {
  while (!tag.empty() && tag.front() == 'v') tag.remove_prefix(1);
  return tag;
}

std::string regex_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Each listed metacharacter gets a backslash, so a '.' in the workflow URL matches only a
    // literal dot.
    if (std::strchr(".^$|()[]{}*+?\\", c) != nullptr) out += '\\';
    out += c;
  }
  return out;
}

[[noreturn]] void throw_os_error(std::string_view what, int error) {
  throw Error(fmt::format("{}: {}", what, std::system_category().message(error)));
}

void print(std::string_view text) { write_stdout(text); }

// A private directory (0700) removed with its content when the guard ends.
class TempDir {
 public:
  TempDir() {
    std::string tpl = (fs::temp_directory_path() / "kestrune-update-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place and creates the directory with mode 0700.
    if (::mkdtemp(tpl.data()) == nullptr) throw_os_error("mkdtemp", errno);
    path_ = tpl;
  }
  ~TempDir() {
    // Removal errors are ignored, so the destructor never throws, even while another exception
    // unwinds.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Writes all of `bytes` to `fd`; 0, or the errno of the failed write.
int write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // An interrupted write is retried, and a short write continues from where it stopped.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    done += static_cast<size_t>(n);
  }
  return 0;
}

void create_private_file(const fs::path& path, std::string_view bytes) {
  // O_EXCL fails when the name exists and O_NOFOLLOW refuses a symlink as the last component, so
  // the data goes only into a new 0600 file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw_os_error(path.string(), errno);
  // The write error is held in `err` before close, so close cannot overwrite the errno that is
  // reported.
  if (int err = write_all(fd, bytes); err != 0) {
    ::close(fd);
    throw_os_error(path.string(), err);
  }
  if (::close(fd) != 0) throw_os_error(path.string(), errno);
}

std::string random_suffix() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Six characters from a 62-symbol alphabet, drawn through std::random_device, form the temporary
  // names replace_executable tries.
  std::random_device device;
  std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
  std::string out;
  for (int i = 0; i < 6; ++i) out += kAlphabet[pick(device)];
  return out;
}

// Deleter for the reader's unique_ptr, so the archive handle is freed on every exit from
// extract_release_binary, throws included.
struct ArchiveCloser {
  void operator()(archive* a) const { backup::archive_library().read_free(a); }
};

[[noreturn]] void throw_archive_error(archive* a) {
  const char* message = backup::archive_library().error_string(a);
  throw Error(message != nullptr ? message : "unknown archive error");
}

async::Task<std::string> download(const std::string& url, std::string_view context) {
  try {
    co_return co_await http_get_bytes(url);
  } catch (...) {
    types::rethrow_with_context(std::string(context));
  }
}

void save(const fs::path& path, std::string_view bytes, std::string_view context) {
  types::with_context(std::string(context), [&] { create_private_file(path, bytes); });
}

}  // namespace

GithubRelease deserialize_github_release(std::string_view json_text) {
  JsonCursor cur(json_text);
  GithubRelease release;
  bool has_tag = false;
  bool has_assets = false;
  cur.read_members("struct GithubRelease", [&](const std::string& key) {
    if (key == "tag_name") {
      mark_once(cur, has_tag, key);
      release.tag_name = read_string_member(cur);
    } else if (key == "assets") {
      mark_once(cur, has_assets, key);
      // Assets are appended in JSON order, and find_asset searches them front to back, returning
      // the first name match.
      cur.read_elements("a sequence", [&] { release.assets.push_back(read_asset(cur)); });
    } else {
      cur.skip_value();
    }
  });
  if (!has_tag) cur.fail_data("missing field `tag_name`");
  if (!has_assets) cur.fail_data("missing field `assets`");
  cur.finish();
  return release;
}

VersionTriple parse_version_triple(std::string_view text) {
  std::string_view parts[3];
  size_t count = 0;
  while (count < 2) {
    size_t dot = text.find('.');
    if (dot == std::string_view::npos) break;
    parts[count++] = text.substr(0, dot);
    text.remove_prefix(dot + 1);
  }
  parts[count] = text;
  return {version_part(parts[0]), version_part(parts[1]), version_part(parts[2])};
}

bool is_newer_release(std::string_view tag) {
  // Strictly greater is required, so an equal or lower tag is reported as up to date and never
  // installed.
  return parse_version_triple(strip_leading_v(tag)) > parse_version_triple(types::kVersion);
}

std::string release_base_name(std::string_view tag) {
  return fmt::format("kestrune-{}-{}", strip_leading_v(tag), kReleaseTarget);
}

const GithubAsset* find_asset(const GithubRelease& release, std::string_view name) {
  for (const GithubAsset& asset : release.assets) {
    if (asset.name == name) return &asset;
  }
  return nullptr;
}

std::string latest_release_url(const types::EnvLookup& env) {
  std::string base(kReleaseApiBase);
  // An empty override counts as unset, and a non-loopback value is refused, so the API base can
  // only be redirected to the local machine.
  if (std::optional<std::string> over = env(kReleaseApiOverrideVar); over && !over->empty()) {
    if (!http::is_loopback_url(*over)) {
      throw Error(fmt::format("{} must point at a loopback address", kReleaseApiOverrideVar));
    }
    // Trailing slashes are trimmed after this, so the joined URL has a single '/' before "repos".
    base = *over;
    while (!base.empty() && base.back() == '/') base.pop_back();
  }
  return fmt::format("{}/repos/{}/{}/releases/latest", base, kReleaseOwner, kReleaseRepository);
}

std::string certificate_identity_pattern() {
  std::string workflow = fmt::format("https://github.com/{}/{}/.github/workflows/release-tarball.yml", kReleaseOwner,
                                     kReleaseRepository);
  // Anchored at both ends: the escaped workflow URL must match exactly, and only the text after
  // "@" may vary.
  std::string pattern = "^";
  pattern += regex_escape(workflow);
  pattern += "@.*$";
  return pattern;
}

std::optional<fs::path> find_cosign(const types::EnvLookup& env) {
  std::optional<std::string> path = env("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  while (true) {
    size_t colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    // Only absolute PATH entries are searched; empty and relative entries, which would resolve
    // against the current directory, are skipped.
    if (!entry.empty() && entry.front() == '/') {
      fs::path candidate = fs::path(entry) / "cosign";
      struct stat st {};
      // The first entry holding a regular file with any execute bit wins; stat follows symlinks,
      // so a link to cosign also counts.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

Error cosign_missing_error() {
  return Error(fmt::format("cosign not found on PATH. Install cosign from {}", kCosignReleasePage));
}

async::Task<void> verify_cosign_signature(fs::path tarball, fs::path signature, fs::path certificate,
                                          types::EnvLookup env) {
  std::optional<fs::path> cosign = find_cosign(env);
  if (!cosign) throw cosign_missing_error();
  process::Command command{
      .program = cosign->string(),
      .args = {"verify-blob", "--certificate", certificate.string(), "--signature", signature.string(),
               "--certificate-identity-regexp", certificate_identity_pattern(), "--certificate-oidc-issuer",
               std::string(kReleaseOidcIssuer), tarball.string()},
  };
  // cosign inherits the terminal, so its own messages appear alongside the update's output.
  command.stdin_mode = process::Stdio::Inherit;
  command.stdout_mode = process::Stdio::Inherit;
  command.stderr_mode = process::Stdio::Inherit;
  auto ex = co_await asio::this_coro::executor;
  std::optional<process::Child> child;
  try {
    child.emplace(process::spawn(ex, command));
  } catch (...) {
    types::rethrow_with_context("spawn cosign");
  }
  process::ExitStatus status = co_await child->wait();
  // Only the exit status is checked, and any unsuccessful exit rejects the release before
  // extraction.
  if (!status.success()) {
    throw Error(fmt::format("cosign verification FAILED for {}. Do not use this release.", tarball.string()));
  }
}

std::string extract_release_binary(std::string_view tarball) {
  const backup::ArchiveLibrary& lib = backup::archive_library();
  std::unique_ptr<archive, ArchiveCloser> reader(lib.read_new());
  archive* a = reader.get();
  // Only the gzip filter and tar format are enabled, so other archives fail at open or at the
  // first header.
  lib.read_support_filter_gzip(a);
  lib.read_support_format_tar(a);
  types::with_context("decompress tarball", [&] {
    if (lib.read_open_memory(a, tarball.data(), tarball.size()) != ARCHIVE_OK) throw_archive_error(a);
  });
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = lib.read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    // Warnings pass; only results below ARCHIVE_WARN, meaning failed or fatal, end the read.
    if (rc < ARCHIVE_WARN) types::with_context("read tar entry", [&] { throw_archive_error(a); });
    const char* name = lib.entry_pathname(entry);
    if (name == nullptr) types::with_context("tar entry path", [] { throw Error("entry has no path"); });
    // The match is on the last path component, so kestrune in any directory qualifies; non-regular
    // and zero-size entries are skipped next.
    if (fs::path(name).filename() != "kestrune") continue;
    if (lib.entry_filetype(entry) != AE_IFREG || lib.entry_size(entry) <= 0) continue;
    std::string data;
    types::with_context("read binary data", [&] {
      char buffer[65536];
      for (;;) {
        la_ssize_t n = lib.read_data(a, buffer, sizeof buffer);
        if (n < 0) throw_archive_error(a);
        if (n == 0) break;
        data.append(buffer, static_cast<size_t>(n));
      }
    });
    // An entry whose data reads as empty is passed over, and the search continues with the next
    // matching entry.
    if (!data.empty()) return data;
  }
  throw Error("could not find 'kestrune' binary in release tarball");
}

async::Task<std::string> http_get_bytes(std::string url, TransferLimits limits) {
  std::optional<http::Client> client;
  types::with_context("build HTTP client", [&] {
    http::ClientOptions options;
    // stall_timeout becomes the client's idle timeout, so a transfer that stops sending data fails
    // rather than waits.
    options.connect_timeout = limits.connect_timeout;
    options.idle_timeout = limits.stall_timeout;
    options.user_agent = fmt::format("kestrune/{}", types::kVersion);
    client.emplace(std::move(options));
  });
  http::Response response;
  try {
    http::Request request;
    request.url = url;
    response = co_await client->send(std::move(request));
  } catch (...) {
    types::rethrow_with_context(fmt::format("GET {}", url));
  }
  // Any status outside 200..299 is an error, and its body is not read.
  if (response.status() < 200 || response.status() > 299) {
    throw Error(fmt::format("GET {} → HTTP {}", url, http::status_text(response.status())));
  }
  try {
    co_return co_await response.read_to_string();
  } catch (...) {
    types::rethrow_with_context("read response body");
  }
}

void replace_executable(const fs::path& target, std::string_view binary, const ModeSetter& set_mode) {
  // The temporary file sits in the target's own directory, so the later rename stays on one file
  // system and swaps the name atomically.
  fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  fs::path temp;
  int fd = -1;
  types::with_context("create temp file for new binary", [&] {
    // Up to 100 random names are tried; only EEXIST moves on to the next name, and any other open
    // error stops at once.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      temp = dir / (".tmp" + random_suffix());
      fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0 && errno != EEXIST) throw_os_error(temp.string(), errno);
    }
    if (fd < 0) throw Error("no free temporary name");
  });
  // Closes and unlinks the temporary file before throwing, so no partly written binary is left
  // beside the target.
  auto fail = [&](std::string_view context, int error) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw Error(std::string(context), std::make_exception_ptr(Error(std::system_category().message(error))));
  };
  if (int err = write_all(fd, binary); err != 0) fail("write new binary to temp", err);
  // The data is flushed to disk before the rename, so the new name never points at unwritten
  // contents.
  if (::fsync(fd) != 0) fail("sync new binary", errno);
  // An injected set_mode must return 0 on success and leave errno set on failure, because the
  // failure path reads errno.
  int mode_rc = set_mode ? set_mode(fd, 0755) : ::fchmod(fd, 0755);
  if (mode_rc != 0) fail("set mode of new binary", errno);
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    throw_os_error("write new binary to temp", errno);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // errno is saved first because the unlink below may change it.
    int err = errno;
    ::unlink(temp.c_str());
    throw Error(fmt::format("replace {} with new binary", target.string()),
                std::make_exception_ptr(Error(std::system_category().message(err))));
  }
}

async::Task<void> run_self_update(bool check, types::EnvLookup env) {
  std::string metadata_url = latest_release_url(env);
  std::string body;
  try {
    body = co_await http_get_bytes(metadata_url);
  } catch (...) {
    types::rethrow_with_context("fetch release metadata from GitHub");
  }
  // A parse failure gets its stage context and stops the update before any download.
  GithubRelease release =
      types::with_context("parse GitHub release JSON", [&] { return deserialize_github_release(body); });
  const std::string& tag = release.tag_name;
  if (!is_newer_release(tag)) {
    print(fmt::format("Already up-to-date (running {}, latest is {}).\n", types::kVersion, tag));
    co_return;
  }
  print(fmt::format("New release available: {} (running {})\n", tag, types::kVersion));
  // --check stops after reporting a newer release, without fetching assets or writing files.
  if (check) {
    print("Run without --check to apply the update.\n");
    co_return;
  }

  std::string base = release_base_name(tag);
  // All three assets must be present before any download starts.
  const GithubAsset* tarball = find_asset(release, base + ".tar.gz");
  if (tarball == nullptr) throw Error(fmt::format("no tarball asset for {}", base));
  const GithubAsset* signature = find_asset(release, base + ".tar.gz.sig");
  if (signature == nullptr) throw Error(fmt::format("no .sig asset for {}", base));
  const GithubAsset* certificate = find_asset(release, base + ".tar.gz.pem");
  if (certificate == nullptr) throw Error(fmt::format("no .pem asset for {}", base));

  // The directory and its files are removed when `temp` goes out of scope, on success or after any
  // throw.
  std::optional<TempDir> temp;
  types::with_context("create temp dir for download", [&] { temp.emplace(); });
  // Asset names come from the release answer: only the expected names (just
  // checked) reach the file system, never a path of the answer's choosing.
  fs::path tarball_path = temp->path() / (base + ".tar.gz");
  fs::path signature_path = temp->path() / (base + ".tar.gz.sig");
  fs::path certificate_path = temp->path() / (base + ".tar.gz.pem");

  print(fmt::format("Downloading {}…\n", tarball->name));
  std::string tarball_bytes = co_await download(tarball->browser_download_url, "download tarball");
  save(tarball_path, tarball_bytes, "write tarball to temp");

  print("Downloading signature artefacts…\n");
  std::string signature_bytes = co_await download(signature->browser_download_url, "download .sig");
  save(signature_path, signature_bytes, "write .sig to temp");
  std::string certificate_bytes = co_await download(certificate->browser_download_url, "download .pem");
  save(certificate_path, certificate_bytes, "write .pem to temp");

  print("Verifying cosign signature…\n");
  try {
    co_await verify_cosign_signature(tarball_path, signature_path, certificate_path, env);
  } catch (...) {
    types::rethrow_with_context("cosign verification");
  }
  print("Signature verified OK.\n");

  // Extraction reads the same bytes that were saved and verified, not a second download.
  std::string binary = types::with_context("extract kestrune binary", [&] { return extract_release_binary(tarball_bytes); });
  // /proc/self/exe resolves to the running binary's real path, so a symlink pointing at it is kept
  // and the file it names is replaced.
  fs::path exe = types::with_context("locate current executable", [] { return fs::read_symlink("/proc/self/exe"); });
  replace_executable(exe, binary);
  print(fmt::format("Updated to {} successfully.\n", tag));
}

}  // namespace kestrune::cli
