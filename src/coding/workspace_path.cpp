/*
 * Keeps the coding tools' paths inside the workspace root. resolve_workspace_path rejects absolute
 * and ".." paths by their text, then walks the existing prefix of the path with lstat; at every
 * symbolic link it asks follow_links where the link finally leads and is_within whether that lies
 * under the canonical root. follow_links takes components from a queue, so a link's target
 * components are placed in front of the ones still waiting.
 */
#include "coding/workspace_path.h"

#include <sys/stat.h>

#include <cerrno>
#include <deque>
#include <system_error>

#include "coding/coding_error.h"

namespace kestrune::coding {

namespace {

// The kernel's own limit on links followed in one lookup.
constexpr int kMaxLinkHops = 40;

// Pushing in reverse keeps the parts in order at the front: a queue [c] given "a/b" becomes [a, b,
// c]. relative_path drops a leading "/", so the caller handles absolute targets by resetting
// resolved.
void push_front_components(std::deque<std::filesystem::path>& queue, const std::filesystem::path& p) {
  const std::filesystem::path relative = p.relative_path();
  std::vector<std::filesystem::path> parts(relative.begin(), relative.end());
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) queue.push_front(*it);
}

}  // namespace

// Each root component must equal the next non-empty path component: root "/w/" and path "/w/x"
// match on "/" and "w", and the empty trailing part is skipped, so the result is true; "/wx" fails
// because "wx" is not "w", unlike a string prefix test.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator
    while (p != path.end() && p->empty()) ++p;
    if (p == path.end() || *p != *r) return false;
    ++p;
  }
  return true;
}

std::filesystem::path follow_links(const std::filesystem::path& path) {
  std::deque<std::filesystem::path> queue;
  push_front_components(queue, path);
  std::filesystem::path resolved = "/";
  bool exists = true;  // everything resolved so far exists
  int hops = 0;
  while (!queue.empty()) {
    std::filesystem::path c = std::move(queue.front());
    queue.pop_front();
    if (c.empty() || c == ".") continue;
    // From "/" this stays "/", since the root's parent path is the root itself.
    if (c == "..") {
      resolved = resolved.parent_path();
      continue;
    }
    std::filesystem::path next = resolved / c;
    struct stat st {};
    // Once one component is missing, no later one is looked up; the rest are appended lexically,
    // and a later ".." still steps back from them.
    if (!exists || ::lstat(next.c_str(), &st) != 0) {
      // Absent (or unreachable): what follows would be created beneath it.
      exists = false;
      resolved = std::move(next);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      resolved = std::move(next);
      continue;
    }
    // hops counts every link followed in the whole walk, not per component.
    if (++hops > kMaxLinkHops) throw CodingError::io(path, OsError::from_errno(ELOOP));
    std::error_code ec;
    std::filesystem::path target = std::filesystem::read_symlink(next, ec);
    if (ec) throw CodingError::io(next, OsError::from_errno(ec.value()));
    // A relative target resolves against the link's directory, which is resolved as it stands
    // because the link's own name was not appended.
    if (target.is_absolute()) resolved = "/";
    push_front_components(queue, target);
  }
  return resolved;
}

std::filesystem::path resolve_workspace_path(const std::filesystem::path& root,
                                             const std::filesystem::path& relative) {
  const std::string& text = relative.native();
  if (!text.empty() && text.front() == '/') {
    throw CodingError::unsafe_path(relative, "absolute paths are not allowed");
  }
  for (const auto& component : relative) {
    if (component == "..") throw CodingError::unsafe_path(relative, "`..` may not escape the workspace root");
  }
  std::filesystem::path joined = root / relative;

  std::error_code ec;
  std::filesystem::path canonical_root = std::filesystem::canonical(root, ec);
  if (ec) throw CodingError::io(root, OsError::from_errno(ec.value()));

  // Every prefix of the path must lead inside the root, so no link on the
  // way (dangling or not) takes a later step outside.
  std::filesystem::path prefix = canonical_root;
  // Only links are followed: a plain directory reached through an inside prefix stays inside, and
  // the walk stops at the first missing component.
  for (const auto& component : relative) {
    if (component.empty() || component == ".") continue;
    prefix /= component;
    struct stat st {};
    bool present = ::lstat(prefix.c_str(), &st) == 0;
    if (!present) break;  // nothing below it exists; plain names stay inside
    if (!S_ISLNK(st.st_mode)) continue;
    if (!is_within(follow_links(prefix), canonical_root)) {
      throw CodingError::unsafe_path(relative, "resolves (via a symlink) outside the workspace root");
    }
  }
  // The result joins the root as given, not canonical_root.
  return joined;
}

}  // namespace kestrune::coding
