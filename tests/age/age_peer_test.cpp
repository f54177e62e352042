// The codec against the age command-line tool (Debian's age 1.1.1): each
// side opens what the other wrote, and the key files agree.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "age/age.h"

using namespace kestrune::age;
namespace fs = std::filesystem;

namespace {

class AgePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kestrune-age-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  static std::string read(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static void write(const std::string& p, std::string_view bytes) {
    std::ofstream f(p, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // Runs a shell command; its standard output, and the exit status in `status`.
  static std::string run(const std::string& command, int& status) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int w = ::pclose(p);
    status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
    return out;
  }

  fs::path dir_;
};

std::string key_line(const std::string& file, std::string_view prefix) {
  std::istringstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) return line;
  }
  return "";
}

}  // namespace

TEST_F(AgePeer, ToolOpensOurFilesAndWeOpenTheToolsFiles) {
  int status = -1;
  run("age-keygen -o '" + path("key.txt") + "' 2>/dev/null", status);
  ASSERT_EQ(status, 0);
  std::string key_file = read(path("key.txt"));
  X25519Identity id = parse_identity(key_line(key_file, "AGE-SECRET-KEY-1"));
  // The public key the tool writes as a comment is the one we derive.
  std::string public_comment = key_line(key_file, "# public key: ");
  EXPECT_EQ(public_comment, "# public key: " + format_recipient(id.recipient()));

  std::string plain(200 * 1024 + 3, '\0');
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i % 251);
  write(path("plain.bin"), plain);

  // Ours, opened by the tool; a second recipient does not get in the way.
  write(path("ours.age"), encrypt(plain, {generate_identity().recipient(), id.recipient()}));
  run("age -d -i '" + path("key.txt") + "' -o '" + path("ours.out") + "' '" + path("ours.age") + "'", status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read(path("ours.out")), plain);

  // The tool's, opened by us, with an identity of our own making too.
  X25519Identity ours = generate_identity();
  for (const std::string& recipient : {format_recipient(id.recipient()), format_recipient(ours.recipient())}) {
    run("age -r " + recipient + " -o '" + path("theirs.age") + "' '" + path("plain.bin") + "'", status);
    ASSERT_EQ(status, 0);
    std::string theirs = read(path("theirs.age"));
    Decryptor d(theirs);
    d.unlock({id, ours});
    EXPECT_EQ(d.read_all(), plain);
  }

  // An identity we format is one the tool reads.
  write(path("ours-key.txt"), "# made here\n" + format_identity(ours) + "\n");
  write(path("small.age"), encrypt("hello", {ours.recipient()}));
  std::string out = run("age -d -i '" + path("ours-key.txt") + "' '" + path("small.age") + "'", status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "hello");
}
