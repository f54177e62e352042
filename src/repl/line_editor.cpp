#include "repl/line_editor.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <histedit.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "types/error.h"

namespace kestrune::repl {

namespace {

// libedit, loaded when the REPL first opens an editor: linking it would put
// it and its libraries on the loader's list for every run of the program.
struct EditlineLibrary {
  decltype(&::el_init) init;
  decltype(&::el_end) end;
  decltype(&::el_gets) gets;
  decltype(&::el_set) set;
  decltype(&::el_wset) wset;
  decltype(&::el_get) get;
  decltype(&::history_init) history_init;
  decltype(&::history_end) history_end;
  decltype(&::history) history;
};

constexpr const char* kEditlineSoname = "libedit.so.2";

template <typename F>
void resolve(void* handle, F& slot, const char* name) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) throw types::Error(std::string(kEditlineSoname) + " lacks " + name);
  slot = reinterpret_cast<F>(symbol);
}

// Throws types::Error when the library cannot be loaded.
const EditlineLibrary& editline() {
  static const EditlineLibrary lib = [] {
    // Never closed: the editor lives until the process ends.
    void* handle = dlopen(kEditlineSoname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = dlerror();
      throw types::Error(std::string("cannot load ") + kEditlineSoname + ": " + (why ? why : "unknown error"));
    }
    EditlineLibrary l{};
    resolve(handle, l.init, "el_init");
    resolve(handle, l.end, "el_end");
    resolve(handle, l.gets, "el_gets");
    resolve(handle, l.set, "el_set");
    resolve(handle, l.wset, "el_wset");
    resolve(handle, l.get, "el_get");
    resolve(handle, l.history_init, "history_init");
    resolve(handle, l.history_end, "history_end");
    resolve(handle, l.history, "history");
    return l;
  }();
  return lib;
}

// Marks the start and end of invisible prompt text (colour sequences).
constexpr char kPromptEscape = '\1';

class EditlineEditor final : public LineEditor {
 public:
  EditlineEditor(const EditlineLibrary& lib, EditLine* el, History* history,
                 std::optional<std::filesystem::path> file)
      : lib_(lib), el_(el), history_(history), file_(std::move(file)) {}
  ~EditlineEditor() override {
    lib_.end(el_);
    lib_.history_end(history_);
  }

  Read read(std::string prompt) override {
    prompt_ = with_invisible_marks(prompt);
    int count = 0;
    errno = 0;
    const char* line = lib_.gets(el_, &count);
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
    lib_.history(history_, &ev, H_ENTER, copy.c_str());
  }

  void save_history() override {
    if (!file_) return;
    int fd = ::open(file_->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    HistEvent ev;
    lib_.history(history_, &ev, H_SAVE, file_->c_str());
  }

  static char* prompt_of(EditLine* el) {
    void* data = nullptr;
    editline().get(el, EL_CLIENTDATA, &data);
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

  const EditlineLibrary& lib_;
  EditLine* el_;
  History* history_;
  std::optional<std::filesystem::path> file_;
  std::string prompt_;
};

}  // namespace

std::unique_ptr<LineEditor> LineEditor::open(std::optional<std::filesystem::path> history_file) {
  const EditlineLibrary& lib = editline();
  History* history = lib.history_init();
  if (history == nullptr) throw types::Error("cannot create the history");
  HistEvent ev;
  lib.history(history, &ev, H_SETSIZE, 1000);
  lib.history(history, &ev, H_SETUNIQUE, 1);
  EditLine* el = lib.init("kestrune", stdin, stderr, stderr);
  if (el == nullptr) {
    lib.history_end(history);
    throw types::Error(std::string("cannot start the line editor: ") + std::strerror(errno));
  }
  auto editor = std::make_unique<EditlineEditor>(lib, el, history, history_file);
  lib.set(el, EL_CLIENTDATA, editor.get());
  lib.set(el, EL_EDITOR, "emacs");
  lib.set(el, EL_PROMPT_ESC, &EditlineEditor::prompt_of, kPromptEscape);
  lib.set(el, EL_HIST, lib.history, history);
  lib.set(el, EL_SIGNAL, 1);
  // Ctrl-C is a key of the editor: it ends the input instead of killing the
  // process with the terminal left in the editor's mode.
  lib.set(el, EL_SETTY, "-d", "-isig", nullptr);
  // The wide form keeps the two names as given (the narrow one copies and
  // never frees them).
  lib.wset(el, EL_ADDFN, L"kestrune-interrupt", L"end the input", &EditlineEditor::interrupt);
  lib.set(el, EL_BIND, "^C", "kestrune-interrupt", nullptr);
  if (history_file) lib.history(history, &ev, H_LOAD, history_file->c_str());
  return editor;
}

}  // namespace kestrune::repl
