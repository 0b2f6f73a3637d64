// "setup.dat": its line rules, where it lives, and writing it back.
#include "ui/last_file_memory.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <fstream>

#include "tests/common/param_name.h"

namespace brindle::testing {
namespace {

void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary);
  file << bytes;
}

class MemoryTest : public ::testing::Test {
 public:
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
  std::filesystem::path Dir() const { return dir_.path().toStdString(); }
  QTemporaryDir dir_;
};

struct ContentRow {
  std::string name;
  std::string content;
  std::string path;
};
void PrintTo(const ContentRow& row, std::ostream* out) {
  *out << row.name;
}

class MemoryContentTest : public MemoryTest, public ::testing::WithParamInterface<ContentRow> {};

TEST_P(MemoryContentTest, ReadsThePath) {
  WriteBytes(Dir() / "setup.dat", GetParam().content);
  EXPECT_EQ(LastFileMemory(Dir()).Read(), GetParam().path);
}

INSTANTIATE_TEST_SUITE_P(
    Contents, MemoryContentTest,
    ::testing::Values(ContentRow{"path_and_crlf", "/home/op/image.bin\r\n", "/home/op/image.bin"},
                      ContentRow{"lines_are_added_up", "A\r\nB\r\n", "AB"},
                      ContentRow{"cr_swallows_the_next_byte", "AB\rXC\r\n", "ABC"},
                      ContentRow{"no_crlf_gives_empty", "/home/op/image.bin", ""},
                      ContentRow{"lone_lf_is_kept", "a\nb\r\n", "a\nb"},
                      ContentRow{"cr_at_the_end", "ab\r", ""},
                      ContentRow{"text_after_the_last_line", "ab\r\ncd", "ab"},
                      ContentRow{"empty_file", "", ""}, ContentRow{"only_crlf", "\r\n", ""},
                      ContentRow{"cr_cr_lf", "ab\r\r\n", ""},
                      ContentRow{"non_ascii_bytes", "/srv/\xe5\x9b\xba\xe4\xbb\xb6/a.bin\r\n",
                                 "/srv/\xe5\x9b\xba\xe4\xbb\xb6/a.bin"}),
    ParamName());

TEST_F(MemoryTest, MissingFileGivesNothing) {
  EXPECT_FALSE(LastFileMemory(Dir()).Read().has_value());
}

TEST_F(MemoryTest, WriteThenReadRoundTripsTheBytes) {
  const std::string path = QFile::encodeName(dir_.filePath("固件/映像.bin")).toStdString();
  const LastFileMemory memory(Dir());
  ASSERT_TRUE(memory.Write(path));
  std::ifstream file(Dir() / "setup.dat", std::ios::binary);
  const std::string content{std::istreambuf_iterator<char>(file), {}};
  EXPECT_EQ(content, path + "\r\n");
  EXPECT_EQ(memory.Read(), path);
}

TEST_F(MemoryTest, WriteReplacesTheOldContent) {
  WriteBytes(Dir() / "setup.dat", "a much longer old path\r\n");
  ASSERT_TRUE(LastFileMemory(Dir()).Write("?????"));
  EXPECT_EQ(LastFileMemory(Dir()).Read(), "?????");
}

TEST_F(MemoryTest, WriteFailsWhereNoFileCanBe) {
  WriteBytes(Dir() / "plain", "x");
  EXPECT_FALSE(LastFileMemory(Dir() / "plain").Write("/a.bin"));
}

class MemoryPlaceTest : public MemoryTest {
 public:
  void SetUp() override {
    MemoryTest::SetUp();
    saved_ = qgetenv("XDG_CONFIG_HOME");
    had_ = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir_.filePath("config")));
  }
  void TearDown() override {
    if (had_) {
      qputenv("XDG_CONFIG_HOME", saved_);
    } else {
      qunsetenv("XDG_CONFIG_HOME");
    }
  }
  QByteArray saved_;
  bool had_ = false;
};

TEST_F(MemoryPlaceTest, WritableExecutableFolderIsUsed) {
  EXPECT_EQ(LastFileMemory::ChooseDirectory(Dir()), Dir());
}

TEST_F(MemoryPlaceTest, UnwritableExecutableFolderFallsBackToTheConfigFolder) {
  const std::filesystem::path fallback = Dir() / "config" / "brindleiap";
  EXPECT_EQ(LastFileMemory::ChooseDirectory(Dir() / "not-there"), fallback);
  // The fallback folder appears on the first write.
  const LastFileMemory memory(LastFileMemory::ChooseDirectory(Dir() / "not-there"));
  ASSERT_TRUE(memory.Write("/a.bin"));
  EXPECT_EQ(LastFileMemory(fallback).Read(), "/a.bin");
}

}  // namespace
}  // namespace brindle::testing
