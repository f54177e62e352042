// Backing up a store of about 100 MB beside `cp` + `gzip -6` of the same
// file (time and size ratio), and age encryption and decryption beside the
// age tool. The store and key files live in one directory per process.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "age/age.h"
#include "backup/backup_command.h"

namespace fs = std::filesystem;
using namespace kestrune;

namespace {

class BenchDir {
 public:
  BenchDir() {
    std::string tmpl = (fs::temp_directory_path() / "kestrune-backup-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
    ::setenv("KESTRUNE_CONFIG_DIR", (path_ / "cfg").c_str(), 1);
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// One directory per process, created on first use, holds the store, the copies, the plaintext and
// the key file.
BenchDir& dir() {
  static BenchDir d;
  return d;
}

// std::system's status must be zero; anything else throws and ends the benchmark run.
void sh(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

// About 100 MB of rows shaped like a chat store: ids, JSON-ish text, some
// random bytes as hex.
const fs::path& store() {
  // Built once. The recursive CTE makes 220000 rows, each with a session among 977 values, a
  // JSON-like body, and 200 hex characters of random bytes followed by i zero-padded to 200
  // digits.
  static fs::path path = [] {
    fs::path p = dir().path() / "data.db";
    sqlite3* db = nullptr;
    sqlite3_open(p.c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL;"
                 "CREATE TABLE messages(id INTEGER PRIMARY KEY, session TEXT, body TEXT, blob TEXT);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 220000) "
                 "INSERT INTO messages SELECT i, 'sess_' || (i % 977), "
                 "'{\"role\":\"assistant\",\"content\":\"The answer to question ' || i || "
                 "' is found in the report of ' || (i % 31) || ' and the appendix ' || (i % 7) || '.\"}', "
                 "hex(randomblob(100)) || printf('%0200d', i) FROM n;",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return p;
  }();
  return path;
}

void BM_BackupStore(benchmark::State& state) {
  const fs::path& db = store();
  fs::path out = dir().path() / "b.tar.gz";
  // Each iteration overwrites the same archive, so the ratio comes from the last one.
  for (auto _ : state) backup::run_backup(out, db.string(), std::nullopt);
  double raw = static_cast<double>(fs::file_size(db));
  state.counters["store_MB"] = raw / 1e6;
  state.counters["ratio"] = static_cast<double>(fs::file_size(out)) / raw;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(raw));
}
BENCHMARK(BM_BackupStore)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_CpThenGzip6(benchmark::State& state) {
  const fs::path& db = store();
  std::string copy = (dir().path() / "copy.db").string();
  // gzip -f replaces copy.db with copy.db.gz, so each iteration's cp writes the copy afresh.
  for (auto _ : state) sh("cp '" + db.string() + "' '" + copy + "' && gzip -6 -f '" + copy + "'");
  double raw = static_cast<double>(fs::file_size(db));
  state.counters["ratio"] = static_cast<double>(fs::file_size(copy + ".gz")) / raw;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(raw));
}
BENCHMARK(BM_CpThenGzip6)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// 64 MiB, shared by all four age benchmarks.
constexpr size_t kAgeBytes = 64 << 20;

const std::string& age_plaintext() {
  static std::string plain = [] {
    std::string s(kAgeBytes, '\0');
    // Deterministic bytes. The same buffer is also written to plain.bin as input for the age tool
    // benchmarks.
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::ofstream(dir().path() / "plain.bin", std::ios::binary).write(s.data(), static_cast<std::streamsize>(s.size()));
    return s;
  }();
  return plain;
}

const age::X25519Identity& age_identity() {
  static age::X25519Identity id = [] {
    age::X25519Identity i = age::generate_identity();
    // Writes the identity to key.txt so that `age -d -i` can decrypt with the same key.
    std::ofstream(dir().path() / "key.txt") << age::format_identity(i) << "\n";
    return i;
  }();
  return id;
}

void BM_AgeEncrypt(benchmark::State& state) {
  const std::string& plain = age_plaintext();
  auto r = age_identity().recipient();
  for (auto _ : state) benchmark::DoNotOptimize(age::encrypt(plain, {r}));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain.size()));
}
BENCHMARK(BM_AgeEncrypt)->Unit(benchmark::kMillisecond);

void BM_AgeDecrypt(benchmark::State& state) {
  // Encrypted once outside the loop. Each iteration builds a new Decryptor on that ciphertext,
  // unlocks it and reads everything.
  std::string file = age::encrypt(age_plaintext(), {age_identity().recipient()});
  for (auto _ : state) {
    age::Decryptor d(file);
    d.unlock({age_identity()});
    benchmark::DoNotOptimize(d.read_all());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kAgeBytes));
}
BENCHMARK(BM_AgeDecrypt)->Unit(benchmark::kMillisecond);

void BM_AgeToolEncrypt(benchmark::State& state) {
  // Called only for its side effect of writing plain.bin before the tool reads it.
  age_plaintext();
  std::string r = age::format_recipient(age_identity().recipient());
  std::string d = dir().path().string();
  for (auto _ : state) sh("age -r " + r + " -o '" + d + "/tool.age' '" + d + "/plain.bin'");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kAgeBytes));
}
BENCHMARK(BM_AgeToolEncrypt)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AgeToolDecrypt(benchmark::State& state) {
  age_plaintext();
  std::string r = age::format_recipient(age_identity().recipient());
  std::string d = dir().path().string();
  // Encrypts once before timing so that the decrypt loop has input. age_identity was already
  // called above, so key.txt exists.
  sh("age -r " + r + " -o '" + d + "/tool.age' '" + d + "/plain.bin'");
  for (auto _ : state) sh("age -d -i '" + d + "/key.txt' -o '" + d + "/tool.out' '" + d + "/tool.age'");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kAgeBytes));
}
BENCHMARK(BM_AgeToolDecrypt)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
