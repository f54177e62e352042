#include "repl/line_editor.h"

#include <fcntl.h>
#include <histedit.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "types/error.h"

namespace kestrune::repl {

namespace {

// Marks the start and end of invisible prompt text (colour sequences).
constexpr char kPromptEscape = '\1';

class EditlineEditor final : public LineEditor {
 public:
  EditlineEditor(EditLine* el, History* history, std::optional<std::filesystem::path> file)
      : el_(el), history_(history), file_(std::move(file)) {}
  ~EditlineEditor() override {
    el_end(el_);
    history_end(history_);
  }

  Read read(std::string prompt) override {
    prompt_ = with_invisible_marks(prompt);
    int count = 0;
    errno = 0;
    const char* line = el_gets(el_, &count);
    if (line == nullptr || count <= 0) {
      if (count < 0) return {Read::Kind::Error, errno != 0 ? std::strerror(errno) : "read failed"};
      return {Read::Kind::End, {}};
    }
    std::string text(line, static_cast<size_t>(count));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return {Read::Kind::Line, std::move(text)};
  }

  void add_history(std::string_view line) override {
    HistEvent ev;
    std::string copy(line);
    ::history(history_, &ev, H_ENTER, copy.c_str());
  }

  void save_history() override {
    if (!file_) return;
    int fd = ::open(file_->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    HistEvent ev;
    ::history(history_, &ev, H_SAVE, file_->c_str());
  }

  static char* prompt_of(EditLine* el) {
    void* data = nullptr;
    el_get(el, EL_CLIENTDATA, &data);
    return static_cast<EditlineEditor*>(data)->prompt_.data();
  }

  // Ctrl-C: the end of input, whatever the line holds.
  static unsigned char interrupt(EditLine*, int) { return CC_EOF; }

 private:
  // Every SGR sequence between two kPromptEscape marks, so the editor does
  // not count it as width.
  static std::string with_invisible_marks(std::string_view prompt) {
    std::string out;
    for (size_t i = 0; i < prompt.size();) {
      if (prompt[i] == '\x1b') {
        size_t end = prompt.find('m', i);
        if (end == std::string_view::npos) end = prompt.size() - 1;
        out += kPromptEscape;
        out += prompt.substr(i, end - i + 1);
        out += kPromptEscape;
        i = end + 1;
      } else {
        out += prompt[i++];
      }
    }
    return out;
  }

  EditLine* el_;
  History* history_;
  std::optional<std::filesystem::path> file_;
  std::string prompt_;
};

}  // namespace

std::unique_ptr<LineEditor> LineEditor::open(std::optional<std::filesystem::path> history_file) {
  History* history = ::history_init();
  if (history == nullptr) throw types::Error("cannot create the history");
  HistEvent ev;
  ::history(history, &ev, H_SETSIZE, 1000);
  ::history(history, &ev, H_SETUNIQUE, 1);
  EditLine* el = el_init("kestrune", stdin, stderr, stderr);
  if (el == nullptr) {
    history_end(history);
    throw types::Error(std::string("cannot start the line editor: ") + std::strerror(errno));
  }
  auto editor = std::make_unique<EditlineEditor>(el, history, history_file);
  el_set(el, EL_CLIENTDATA, editor.get());
  el_set(el, EL_EDITOR, "emacs");
  el_set(el, EL_PROMPT_ESC, &EditlineEditor::prompt_of, kPromptEscape);
  el_set(el, EL_HIST, ::history, history);
  el_set(el, EL_SIGNAL, 1);
  // Ctrl-C is a key of the editor: it ends the input instead of killing the
  // process with the terminal left in the editor's mode.
  el_set(el, EL_SETTY, "-d", "-isig", nullptr);
  // The wide form keeps the two names as given (the narrow one copies and
  // never frees them).
  el_wset(el, EL_ADDFN, L"kestrune-interrupt", L"end the input", &EditlineEditor::interrupt);
  el_set(el, EL_BIND, "^C", "kestrune-interrupt", nullptr);
  if (history_file) ::history(history, &ev, H_LOAD, history_file->c_str());
  return editor;
}

}  // namespace kestrune::repl
