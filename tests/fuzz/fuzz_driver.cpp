// A small stand-in for libFuzzer, linked with every fuzz target in the
// normal (g++, sanitized) test build so ctest runs each target briefly:
//
//   <target> [--runs N] [--seconds S] [--max-len L] [--seed X] PATH...
//
// Every file named (or found directly inside a named directory) is run
// first, in name order; then up to N inputs (default 100000) made by
// mutating those seeds at random, stopping early after S seconds (default
// 2; 0: no time limit). The random sequence depends only on the seed and
// the corpus, so a failure repeats with the same arguments. With --runs 0 the driver only
// replays the files, which is how a saved crash input is checked.
//
// When the process dies on a sanitizer report or an uncaught exception,
// the input being run is written to "fuzz-crash-<target>" in the current
// directory (and its path printed), ready to be replayed.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

namespace fs = std::filesystem;

std::string g_target = "fuzz";
const std::string* g_current = nullptr;

void save_current_input() {
  const std::string* input = g_current;
  if (input == nullptr) return;
  g_current = nullptr;
  std::string path = "fuzz-crash-" + g_target;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(input->data(), static_cast<std::streamsize>(input->size()));
  out.close();
  std::fprintf(stderr, "fuzz driver: the failing input (%zu bytes) is in %s\n", input->size(),
               fs::absolute(path).c_str());
}

[[noreturn]] void on_terminate() {
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "fuzz driver: uncaught exception: %s\n", ex.what());
    } catch (...) {
      std::fprintf(stderr, "fuzz driver: uncaught exception of an unknown type\n");
    }
  }
  save_current_input();
  std::abort();
}

// A failed check of a target aborts.
void on_abort(int) {
  save_current_input();
  std::signal(SIGABRT, SIG_DFL);
  std::raise(SIGABRT);
}

void run_one(const std::string& input) {
  g_current = &input;
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  g_current = nullptr;
}

// Bytes that often change what a parser of text protocols does.
constexpr std::string_view kTokens[] = {
    "{",  "}",    "[",     "]",      "\"",    ":",     ",",     "\\",    "\\u",     "\\ud800", "\n",
    "\r", "\r\n", "\n\n",  "\0",     "\xff",  "\xc3",  "\xe2\x82", "0",  "-1",      "1e999",   "true",
    "null", "data:", "event:", "id:", "retry:", "<",    ">",     "</",    "<![CDATA[", "]]>",  "%",
    "%2F", "*",   "/",     "?",      "&",     "=",     "+",     " ",     "\t",      "9223372036854775808",
};

class Mutator {
 public:
  Mutator(uint64_t seed, size_t max_len) : rng_(seed), max_len_(max_len) {}

  size_t below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::string mutate(const std::vector<std::string>& corpus) {
    std::string s = corpus.empty() ? std::string() : corpus[below(corpus.size())];
    const size_t rounds = 1 + below(6);
    for (size_t i = 0; i < rounds; ++i) step(s, corpus);
    if (s.size() > max_len_) s.resize(max_len_);
    return s;
  }

 private:
  void step(std::string& s, const std::vector<std::string>& corpus) {
    switch (below(8)) {
      case 0:  // flip a bit
        if (!s.empty()) s[below(s.size())] ^= static_cast<char>(1u << below(8));
        break;
      case 1:  // set a random byte
        if (!s.empty()) s[below(s.size())] = static_cast<char>(below(256));
        break;
      case 2:  // insert random bytes
        s.insert(below(s.size() + 1), std::string(1 + below(4), static_cast<char>(below(256))));
        break;
      case 3: {  // erase a range
        if (s.empty()) break;
        size_t at = below(s.size());
        s.erase(at, 1 + below(std::min<size_t>(s.size() - at, 16)));
        break;
      }
      case 4: {  // repeat a range
        if (s.empty()) break;
        size_t at = below(s.size());
        size_t len = 1 + below(std::min<size_t>(s.size() - at, 64));
        std::string piece = s.substr(at, len);
        size_t times = 1 + below(8);
        std::string block;
        for (size_t i = 0; i < times; ++i) block += piece;
        s.insert(below(s.size() + 1), block);
        break;
      }
      case 5: {  // insert a token
        std::string_view t = kTokens[below(std::size(kTokens))];
        if (t.empty()) t = std::string_view("\0", 1);
        s.insert(below(s.size() + 1), t);
        break;
      }
      case 6: {  // splice in a piece of another seed
        if (corpus.empty()) break;
        const std::string& other = corpus[below(corpus.size())];
        if (other.empty()) break;
        size_t at = below(other.size());
        std::string piece = other.substr(at, 1 + below(other.size() - at));
        size_t cut = below(s.size() + 1);
        s = s.substr(0, cut) + piece + (below(2) ? s.substr(cut) : std::string());
        break;
      }
      default: {  // truncate
        if (!s.empty()) s.resize(below(s.size()));
        break;
      }
    }
  }

  std::mt19937_64 rng_;
  size_t max_len_;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: %s [--runs N] [--seconds S] [--max-len L] [--seed X] PATH...\n", g_target.c_str());
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  g_target = fs::path(argv[0]).filename().string();
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  uint64_t runs = 100000;
  double seconds = 2.0;
  size_t max_len = 4096;
  uint64_t seed = 0x6b657374;
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    try {
      if (arg == "--runs") {
        runs = std::stoull(value());
      } else if (arg == "--seconds") {
        seconds = std::stod(value());
      } else if (arg == "--max-len") {
        max_len = std::stoull(value());
      } else if (arg == "--seed") {
        seed = std::stoull(value(), nullptr, 0);
      } else if (arg.starts_with("--")) {
        usage();
      } else if (fs::is_directory(arg)) {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(arg)) {
          if (entry.is_regular_file()) found.push_back(entry.path());
        }
        std::sort(found.begin(), found.end());
        files.insert(files.end(), found.begin(), found.end());
      } else if (fs::is_regular_file(arg)) {
        files.emplace_back(arg);
      } else {
        std::fprintf(stderr, "%s: no such file or directory: %s\n", g_target.c_str(), argv[i]);
        return 2;
      }
    } catch (const std::logic_error&) {
      usage();
    }
  }

  std::set_terminate(on_terminate);
  std::signal(SIGABRT, on_abort);
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(save_current_input);

  std::vector<std::string> corpus;
  for (const auto& path : files) {
    corpus.push_back(read_file(path));
    run_one(corpus.back());
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  Mutator mutator(seed, max_len);
  uint64_t done = 0;
  while (done < runs) {
    std::string input = mutator.mutate(corpus);
    run_one(input);
    ++done;
    if (seconds > 0 && (done & 63) == 0 && std::chrono::steady_clock::now() >= deadline) break;
  }
  std::printf("%s: %zu seed inputs and %llu mutated inputs ran without a fault\n", g_target.c_str(), corpus.size(),
              static_cast<unsigned long long>(done));
  return 0;
}
