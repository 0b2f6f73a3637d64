// "setup.dat": its line rules, what it must not be, where it lives, and writing it back.
#include "ui/last_file_memory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <fstream>
#include <functional>
#include <vector>

#include "tests/common/param_name.h"

namespace brindle::testing {
namespace {

// Binary mode keeps CR, LF and other bytes exactly as given. The stream closes on return, so the
// file is complete before a test reads it.
void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary);
  file << bytes;
}

std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

// Each test gets its own temporary folder, removed with the fixture, so no setup.dat carries over
// from one test to another.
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

// Read() gives an optional, so a row expecting "" demands a value that is empty. A file without a
// finished line is thus told apart from a file that cannot be read.
TEST_P(MemoryContentTest, ReadsThePath) {
  WriteBytes(Dir() / "setup.dat", GetParam().content);
  EXPECT_EQ(LastFileMemory(Dir()).Read(), GetParam().path);
}

// A CR drops the byte after it, and the line is finished only if that byte was LF; text not
// finished that way is lost. "AB\rXC\r\n" loses X, goes on with C and ends as "ABC". In "ab\r\r\n"
// the first CR takes the second, the LF is then ordinary text, and nothing is ever finished, so
// the result is empty.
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

struct BytesRow {
  std::string name;
  std::string path;
};
void PrintTo(const BytesRow& row, std::ostream* out) {
  *out << row.name;
}

class MemoryBytesTest : public MemoryTest, public ::testing::WithParamInterface<BytesRow> {};

// The file is compared byte for byte before it is read back, so a writer and reader that share the
// same mistake cannot pass together.
TEST_P(MemoryBytesTest, WriteThenReadRoundTripsTheBytes) {
  const std::string path = Dir().native() + GetParam().path;
  const LastFileMemory memory(Dir());
  ASSERT_TRUE(memory.Write(path));
  EXPECT_EQ(ReadBytes(Dir() / "setup.dat"), path + "\r\n");
  EXPECT_EQ(memory.Read(), path);
}

// The second name is not valid UTF-8 and would not survive a conversion to text and back. The
// third needs its explicit length of 8, since a plain literal would stop at the zero byte.
INSTANTIATE_TEST_SUITE_P(
    Names, MemoryBytesTest,
    ::testing::Values(BytesRow{"utf8", QFile::encodeName("/固件/映像.bin").toStdString()},
                      BytesRow{"not_text", "/caf\xe9/\xff\xfe.bin"},
                      BytesRow{"zero_byte", std::string("/a.bin\0b", 8)}),
    ParamName());

// make puts something at the path of setup.dat, which need not be a regular file; an empty path
// means Read() must give nothing.
struct OddFileRow {
  std::string name;
  std::function<void(const std::filesystem::path&)> make;
  std::optional<std::string> path;
};
void PrintTo(const OddFileRow& row, std::ostream* out) {
  *out << row.name;
}

class MemoryOddFileTest : public MemoryTest, public ::testing::WithParamInterface<OddFileRow> {};

// Opening a pipe for reading normally blocks until a writer comes, and none does here, so a Read()
// that opened it that way would hang the test.
TEST_P(MemoryOddFileTest, ReadsWithoutFailingOrBlocking) {
  GetParam().make(Dir() / "setup.dat");
  EXPECT_EQ(LastFileMemory(Dir()).Read(), GetParam().path);
}

// The bytes are captured by value because the function runs long after the argument, a temporary
// in the table below, has gone.
std::function<void(const std::filesystem::path&)> Content(const std::string& bytes) {
  return [bytes](const std::filesystem::path& file) { WriteBytes(file, bytes); };
}

// The closing CR LF takes two bytes, so this path fills the file to exactly kMaxFileBytes. One
// byte more and the whole file is refused, not cut to fit.
constexpr std::size_t kLongestPath = LastFileMemory::kMaxFileBytes - 2;

INSTANTIATE_TEST_SUITE_P(
    Files, MemoryOddFileTest,
    ::testing::Values(
        OddFileRow{
            "folder",
            [](const std::filesystem::path& file) { std::filesystem::create_directory(file); },
            std::nullopt},
        OddFileRow{
            "pipe",
            [](const std::filesystem::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
            std::nullopt},
        OddFileRow{"dangling_link",
                   [](const std::filesystem::path& file) {
                     // The target "gone" is not created, so the link exists but leads nowhere.
                     std::filesystem::create_symlink(file.parent_path() / "gone", file);
                   },
                   std::nullopt},
        OddFileRow{"link_to_a_file",
                   [](const std::filesystem::path& file) {
                     // Links as such are not refused: one that leads to a regular file is
                     // followed.
                     WriteBytes(file.parent_path() / "real", "/a.bin\r\n");
                     std::filesystem::create_symlink(file.parent_path() / "real", file);
                   },
                   "/a.bin"},
        OddFileRow{"longest_path", Content(std::string(kLongestPath, 'a') + "\r\n"),
                   std::string(kLongestPath, 'a')},
        OddFileRow{"one_byte_too_long", Content(std::string(kLongestPath + 1, 'a') + "\r\n"),
                   std::nullopt},
        OddFileRow{"huge", Content(std::string(10 << 20, 'x') + "\r\n"), std::nullopt},
        OddFileRow{"binary", Content(std::string("\0\xff\x01\r\n\x80", 6)),
                   std::string("\0\xff\x01", 3)}),
    ParamName());

TEST_F(MemoryTest, UnreadableFileGivesNothing) {
  WriteBytes(Dir() / "setup.dat", "/a.bin\r\n");
  std::filesystem::permissions(Dir() / "setup.dat", std::filesystem::perms::none);
  // A privileged user such as root can open the file in spite of its mode, and then there is no
  // unreadable file to test with.
  if (std::ifstream(Dir() / "setup.dat").is_open()) GTEST_SKIP() << "permissions do not bind";
  EXPECT_FALSE(LastFileMemory(Dir()).Read().has_value());
}

// Written beside and renamed over: the old file is never opened for writing, so a crash
// midway cannot leave it cut short. A second link to it keeps the old bytes to show that.
TEST_F(MemoryTest, WriteNeverRewritesTheOldFileInPlace) {
  WriteBytes(Dir() / "setup.dat", "/old.bin\r\n");
  // Both names share one file, so writing in place would change the witness too, while a rename
  // moves just the name setup.dat to the new file.
  std::filesystem::create_hard_link(Dir() / "setup.dat", Dir() / "witness");
  ASSERT_TRUE(LastFileMemory(Dir()).Write("/new.bin"));
  EXPECT_EQ(ReadBytes(Dir() / "setup.dat"), "/new.bin\r\n");
  EXPECT_EQ(ReadBytes(Dir() / "witness"), "/old.bin\r\n");
  // Nothing is left behind beside it.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(Dir()))
    names.push_back(entry.path().filename().string());
  // The directory iterator gives entries in no fixed order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"setup.dat", "witness"}));
}

// A file cannot be renamed over a folder. The write must report that and leave the folder
// standing, not remove it to make room.
TEST_F(MemoryTest, WriteFailsOverAFolder) {
  std::filesystem::create_directory(Dir() / "setup.dat");
  EXPECT_FALSE(LastFileMemory(Dir()).Write("/a.bin"));
  EXPECT_TRUE(std::filesystem::is_directory(Dir() / "setup.dat"));
}

// The new path is shorter than the old one, so any tail left over from the old content would show
// up in what is read back.
TEST_F(MemoryTest, WriteReplacesTheOldContent) {
  WriteBytes(Dir() / "setup.dat", "a much longer old path\r\n");
  ASSERT_TRUE(LastFileMemory(Dir()).Write("?????"));
  EXPECT_EQ(LastFileMemory(Dir()).Read(), "?????");
}

// The memory's folder is itself a regular file here, so no setup.dat can be created under it.
TEST_F(MemoryTest, WriteFailsWhereNoFileCanBe) {
  WriteBytes(Dir() / "plain", "x");
  EXPECT_FALSE(LastFileMemory(Dir() / "plain").Write("/a.bin"));
}

// Points XDG_CONFIG_HOME into the temporary folder, so that the fallback location is not the real
// settings of whoever runs the tests.
class MemoryPlaceTest : public MemoryTest {
 public:
  void SetUp() override {
    MemoryTest::SetUp();
    saved_ = qgetenv("XDG_CONFIG_HOME");
    // Kept apart from the saved value because qgetenv returns an empty array both for an unset
    // variable and for one set to nothing. TearDown needs the difference to put the environment
    // back as it was.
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

// Choosing the folder and creating it are separate steps: neither "config" nor "brindleiap" exists
// yet when the path is returned, so Write has to create both levels.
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
