/*
 * Turns a manifest into YAML text with libyaml's event emitter, then writes it as a new file with
 * POSIX calls. Writer owns one emitter whose output callback appends to a string. Its document()
 * sends the stream, document, mapping and sequence events in order, and text() chooses each
 * scalar's style. write_skill_file checks the file name, creates the directories and renders the
 * text before opening. It then opens the file exclusively, writes it with write_all and removes it
 * if writing fails.
 */
#include "skill_author/skill_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <system_error>

#include "types/error.h"
#include "types/utf8.h"

namespace kestrune::skill_author {

namespace {

// For example, ENOENT on Linux gives "No such file or directory (os error 2)".
std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// unsafe_file_name checks this text, not the joined path, so the directory part is never refused.
std::string file_name(const SkillManifest& m) { return m.name + "-" + m.version + ".yaml"; }

// Plain texts a YAML 1.2 core reader takes for null, a boolean or a number,
// and signed digit runs with a leading zero.
bool reads_as_other_type(const std::string& s) {
  // regex_match needs the whole text to match an alternative. So "007" and "-0x1F" get quotes,
  // while "12a" stays plain.
  static const std::regex kOther(
      "|~|null|Null|NULL|true|True|TRUE|false|False|FALSE"
      "|[-+]?[0-9]+"
      "|[-+]?0x[0-9a-fA-F]+|[-+]?0o[0-7]+|[-+]?0b[01]+"
      "|[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?"
      "|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)",
      std::regex::extended);
  return std::regex_match(s, kOther);
}

// This is libyaml's write handler; returning 1 reports success. The data pointer is the out_
// string that the constructor passes in.
int write_out(void* data, unsigned char* buffer, size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

class Writer {
 public:
  Writer() {
    // If this throws, the constructor has not finished, so the destructor never calls
    // yaml_emitter_delete on an uninitialised emitter.
    if (yaml_emitter_initialize(&emitter_) == 0) throw SkillAuthorError::yaml_render("cannot initialise the emitter");
    // The emitter keeps out_'s address, which is why copying is deleted below.
    yaml_emitter_set_output(&emitter_, &write_out, &out_);
    yaml_emitter_set_unicode(&emitter_, 1);
    yaml_emitter_set_width(&emitter_, -1);
    yaml_emitter_set_indent(&emitter_, 2);
  }
  ~Writer() { yaml_emitter_delete(&emitter_); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // ok is the result of the initialize call that built event; 0 means the event was never built
  // and must not be emitted. libyaml takes over the event on emit, so one event variable can be
  // reused for each step.
  void emit(int ok, yaml_event_t& event) {
    if (ok == 0) throw SkillAuthorError::yaml_render("cannot build an event");
    if (yaml_emitter_emit(&emitter_, &event) == 0) {
      throw SkillAuthorError::yaml_render(emitter_.problem != nullptr ? emitter_.problem : "emitter failed");
    }
  }

  void scalar(const std::string& text, yaml_scalar_style_t style) {
    yaml_event_t event;
    // libyaml wants a non-const pointer but copies the value when building the event. The two 1s
    // mark the scalar implicit, so no tag is written.
    auto* value = reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.c_str()));
    emit(yaml_scalar_event_initialize(&event, nullptr, nullptr, value, static_cast<int>(text.size()), 1, 1, style),
         event);
  }

  void key(const char* name) { scalar(name, YAML_PLAIN_SCALAR_STYLE); }

  void text(const std::string& value) {
    // The line feed is tested first, so a multi-line text such as "0x10\nmore" becomes a literal
    // block, not a quoted scalar.
    if (value.find('\n') != std::string::npos) {
      scalar(value, YAML_LITERAL_SCALAR_STYLE);
    } else if (reads_as_other_type(value)) {
      scalar(value, YAML_SINGLE_QUOTED_SCALAR_STYLE);
    } else {
      scalar(value, YAML_PLAIN_SCALAR_STYLE);
    }
  }

  std::string document(const SkillManifest& m) {
    yaml_event_t event;
    emit(yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING), event);
    emit(yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1), event);
    emit(yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE), event);
    key("name");
    text(m.name);
    key("description");
    text(m.description);
    key("version");
    text(m.version);
    key("system_prompt");
    text(m.system_prompt);
    key("tool_allowlist");
    emit(yaml_sequence_start_event_initialize(&event, nullptr, nullptr, 1,
                                              m.tool_allowlist.empty() ? YAML_FLOW_SEQUENCE_STYLE
                                                                       : YAML_BLOCK_SEQUENCE_STYLE),
         event);
    for (const auto& tool : m.tool_allowlist) text(tool);
    emit(yaml_sequence_end_event_initialize(&event), event);
    emit(yaml_mapping_end_event_initialize(&event), event);
    emit(yaml_document_end_event_initialize(&event, 1), event);
    emit(yaml_stream_end_event_initialize(&event), event);
    // A kept block scalar at the very end makes the emitter close the
    // document with "..."; the document needs no end marker.
    constexpr std::string_view kEnd = "...\n";
    // The marker is trimmed only when it stands on its own line, that is, when it is the whole
    // output or follows a line feed. A last scalar such as "wait..." therefore keeps its dots.
    if (out_.size() >= kEnd.size() && out_.compare(out_.size() - kEnd.size(), kEnd.size(), kEnd) == 0 &&
        (out_.size() == kEnd.size() || out_[out_.size() - kEnd.size() - 1] == '\n')) {
      out_.resize(out_.size() - kEnd.size());
    }
    // The string is moved out, so each Writer renders one document; render_skill_yaml builds a
    // fresh one per call.
    return std::move(out_);
  }

 private:
  yaml_emitter_t emitter_;
  std::string out_;
};

// Any ".." substring is refused, so version "1..2" fails too, not only a ".." path component.
bool unsafe_file_name(const std::string& name) {
  return name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
         name.find("..") != std::string::npos || name.find('\0') != std::string::npos;
}

bool is_dir(const std::filesystem::path& dir) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with 0777 less the umask; 0 or the system's error number (so a
// file in the way reports EEXIST, as mkdir does).
int make_directories(const std::filesystem::path& dir) {
  // There are at most two tries: mkdir, and on ENOENT create the parent recursively, then mkdir
  // once more. For a/b/c with only a present, the first mkdir gives ENOENT, the recursion makes
  // a/b, and the second mkdir succeeds.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::mkdir(dir.c_str(), 0777) == 0) return 0;
    int err = errno;
    // A directory that already exists, for instance one made by a concurrent writer, counts as
    // success.
    if (err == EEXIST) return is_dir(dir) ? 0 : EEXIST;
    std::filesystem::path parent = dir.parent_path();
    if (err != ENOENT || attempt > 0 || parent.empty() || parent == dir) return err;
    if (int parent_err = make_directories(parent)) return parent_err;
  }
  return ENOENT;
}

// Writes all of `text`, retrying interrupted and partial writes.
int write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      // An interrupted write retries the same range; any other errno goes back to the caller for
      // the message.
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

std::filesystem::path skill_file_path(const std::filesystem::path& dir, const SkillManifest& manifest) {
  // Joined as text: a name starting with "/" must not replace the directory.
  std::string joined = dir.native();
  if (!joined.empty() && joined.back() != '/') joined += '/';
  return std::filesystem::path(joined + file_name(manifest));
}

std::string render_skill_yaml(const SkillManifest& manifest) { return Writer().document(manifest); }

void write_skill_file(const std::filesystem::path& path, const SkillManifest& manifest) {
  std::string name = file_name(manifest);
  // This is checked before any directory is made, so a refused name leaves the file system
  // untouched.
  if (unsafe_file_name(name)) throw SkillAuthorError::other("refusing unsafe skill filename: " + types::debug_quote(name));
  std::filesystem::path dir = path.parent_path();
  if (!dir.empty()) {
    if (int err = make_directories(dir)) {
      throw SkillAuthorError::other("mkdir " + types::path_text(dir) + ": " + os_error_text(err));
    }
  }
  struct stat st {};
  // This gives SkillExists before any rendering. A path created after this check is still caught
  // by O_EXCL below.
  if (::stat(path.c_str(), &st) == 0) throw SkillAuthorError::skill_exists();
  // Rendering happens before the open, so a YamlRender error leaves no empty file behind.
  std::string text = render_skill_yaml(manifest);
  // Exclusive: a racing writer of the same name, or a link at the path
  // (dangling or not), fails here instead of being written through.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    int err = errno;
    if (err == EEXIST) throw SkillAuthorError::skill_exists();
    throw SkillAuthorError::other("write " + types::path_text(path) + ": " + os_error_text(err));
  }
  int err = write_all(fd, text);
  // A close error counts only when every write succeeded, and EINTR from close is not treated as
  // failure.
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  // The partly written file is removed before throwing, so a later attempt with the same name does
  // not meet SkillExists.
  if (err != 0) {
    ::unlink(path.c_str());
    throw SkillAuthorError::other("write " + types::path_text(path) + ": " + os_error_text(err));
  }
}

}  // namespace kestrune::skill_author
