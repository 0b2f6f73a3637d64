// Files as the other rooms see them: what may be read, what changed, appends of whole records.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/appending_file.h"
#include "platform/readable_file.h"
#include "tests/common/param_name.h"
#include "tests/common/scratch_dir.h"

namespace brindle::platform {
namespace {

#ifdef _WIN32
constexpr const char* kNullDevice = "\\\\.\\NUL";
#else
constexpr const char* kNullDevice = "/dev/null";
#endif

// Binary mode keeps CR LF as it is on Windows, so the exact comparisons below hold there too. A
// file that can't be opened gives an empty string, which fails such a comparison instead of
// throwing.
std::string Contents(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct OpenCase {
  const char* name;
  const char* path;  // in a scratch folder with "image.bin" and (not on Windows) the FIFO "fifo"
  int error;         // 0 when it opens
};

class ReadableFileOpen : public ::testing::TestWithParam<OpenCase> {};

TEST_P(ReadableFileOpen, TakesRegularFilesOnlyAndNeverWaits) {
  ScratchDir scratch;
  scratch.Write("image.bin", "abc");
#ifndef _WIN32
  // Nobody opens this FIFO for writing, so a plain blocking open for reading would wait forever.
  // An Open that waits shows up here as a hanging test, not as a failed check.
  ASSERT_EQ(mkfifo((scratch / "fifo").c_str(), 0600), 0);
#endif
  int error = 0;
  // Joining with an absolute path drops the left side, so the null device case opens the device
  // itself, not a name in the scratch folder.
  const auto file = ReadableFile::Open(scratch / GetParam().path, &error);
  EXPECT_EQ(file.has_value(), GetParam().error == 0);
  EXPECT_EQ(error, GetParam().error) << ErrorText(error);
}

const OpenCase kOpenCases[] = {
    {"RegularFile", "image.bin", 0},
    {"Folder", ".", EISDIR},
#ifndef _WIN32
    // Windows has no FIFO in its file system.
    {"FifoWithoutWriter", "fifo", kNotRegularFile},
#endif
    {"NullDevice", kNullDevice, kNotRegularFile},
    {"Missing", "missing", ENOENT},
};

INSTANTIATE_TEST_SUITE_P(Paths, ReadableFileOpen, ::testing::ValuesIn(kOpenCases),
                         testing::ParamName{});

TEST(ReadableFile, ReadsAFileThatGrewSinceItOpenedToItsEnd) {
  ScratchDir scratch;
  const auto path = scratch.Write("image.bin", "abc");
  int error = 0;
  auto file = ReadableFile::Open(path, &error);
  ASSERT_TRUE(file);
  // The temporary stream is closed at the end of this statement, so all 5000 bytes are in the file
  // before ReadToEnd starts.
  std::ofstream(path, std::ios::app) << std::string(5000, 'x');
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(file->ReadToEnd(bytes));
  // 3 bytes from before the open and 5000 from after it: the size noted at opening must not limit
  // the read.
  EXPECT_EQ(bytes.size(), 5003U);
  const auto now = file->Now();
  ASSERT_TRUE(now);
  EXPECT_TRUE(now->SameFile(file->opened()));
  EXPECT_FALSE(now->SameContent(file->opened()));
}

TEST(ReadableFile, SeeksWhereReadingGoesOn) {
  ScratchDir scratch;
  int error = 0;
  auto file = ReadableFile::Open(scratch.Write("image.bin", "abcdef"), &error);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->Seek(4));
  std::array<std::uint8_t, 8> out{};
  // Six bytes less the four skipped leave "ef", so the read into eight bytes comes back short with
  // 2.
  EXPECT_EQ(file->Read(out), 2);
  EXPECT_EQ(out[0], 'e');
}

// Bytes a text-mode read would change: 0x1A ends a text file on Windows, CR LF becomes LF.
TEST(ReadableFile, ReadsEveryByteAsItIs) {
  ScratchDir scratch;
  // The length is given because the data holds a zero byte: built from the literal alone, the
  // string would end before it, after 8 bytes.
  const std::string bytes("a\x1A\r\nb\r\n\x1A\0\xFF\r", 10);
  int error = 0;
  auto file = ReadableFile::Open(scratch.Write("image.bin", bytes), &error);
  ASSERT_TRUE(file) << ErrorText(error);
  EXPECT_EQ(file->opened().size, 10);
  std::vector<std::uint8_t> read;
  ASSERT_TRUE(file->ReadToEnd(read));
  EXPECT_EQ(std::string(read.begin(), read.end()), bytes);
}

// An editor that saves by writing a new file and renaming it over the old one.
TEST(ReadableFile, AFileReplacedByAnotherIsAnotherFile) {
  ScratchDir scratch;
  const auto path = scratch.Write("image.bin", "old");
  // Both files hold the same three bytes, so content or size can't tell them apart, only the
  // identity of the file.
  const auto other = scratch.Write("other.bin", "old");
  int error = 0;
  auto file = ReadableFile::Open(path, &error);
  ASSERT_TRUE(file) << ErrorText(error);
  const auto same = LookAt(path);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->stamp.SameFile(file->opened()));
  const auto different = LookAt(other);
  ASSERT_TRUE(different);
  EXPECT_FALSE(different->stamp.SameFile(file->opened()));

  std::filesystem::rename(other, path);
  const auto replaced = LookAt(path);
  ASSERT_TRUE(replaced);
  EXPECT_FALSE(replaced->stamp.SameFile(file->opened()));
  // After the rename `other` names nothing and `path` names the new file, so neither candidate is
  // the file still held open.
  EXPECT_EQ(SameFileAmong(file->opened(), {other, path}), std::nullopt);
  // Now asks the open file, not the path, so the replacement doesn't show here. Noticing one takes
  // a LookAt at the path, as above.
  const auto now = file->Now();
  ASSERT_TRUE(now);
  EXPECT_TRUE(now->SameContent(file->opened()));
}

TEST(ReadableFile, SeesAChangeWithinTheSameSecond) {
  ScratchDir scratch;
  const auto path = scratch.Write("image.bin", "abc");
  int error = 0;
  auto file = ReadableFile::Open(path, &error);
  ASSERT_TRUE(file) << ErrorText(error);
  // The same size, so that only the change stamp can tell; a few milliseconds later.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Opening with both in and out writes over the bytes in place. With out alone the file would
  // first be cut to nothing.
  std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out) << "xyz";
  const auto now = file->Now();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->size, file->opened().size);
  EXPECT_FALSE(now->SameContent(file->opened()));
}

// Names outside ASCII, given as UTF-8 the way every room holds paths.
TEST(Files, APathWithCharactersBeyondAsciiIsTheSameFileThroughEveryCall) {
  ScratchDir scratch;
  // The literal is split because a hex escape takes every hex digit that follows: "\xBC" directly
  // before the "f" of "fung" would be read as one longer escape.
  const std::string name =
      "pr\xC3\xBC"
      "fung-\xE6\xB5\x8B\xE8\xAF\x95-\xCE\xB1.log";
  const std::string path = (scratch.path().string() + "/") + name;
  std::string error;
  ASSERT_TRUE(WriteNewFile(path, "{}\n", &error)) << error;
  auto log = AppendingFile::Open(path, &error);
  ASSERT_TRUE(log) << error;
  ASSERT_TRUE(log->AppendRecord("{}\n", &error)) << error;
  EXPECT_TRUE(log->NamedByPath());
  int open_error = 0;
  auto file = ReadableFile::Open(path, &open_error);
  ASSERT_TRUE(file) << ErrorText(open_error);
  std::vector<std::uint8_t> read;
  ASSERT_TRUE(file->ReadToEnd(read));
  EXPECT_EQ(std::string(read.begin(), read.end()), "{}\n{}\n");
  // The folder listing names it with the same characters.
  std::vector<std::string> listed;
  for (const auto& entry : std::filesystem::directory_iterator(scratch.path())) {
    listed.push_back(entry.path().filename().string());
  }
  // Exactly one entry also shows that no call made a second file under a differently encoded name.
  EXPECT_EQ(listed, std::vector<std::string>{name});
}

TEST(AppendingFile, ATornLastLineGetsItsLineEndFirst) {
  ScratchDir scratch;
  const auto path = scratch.Write("log", "{\"torn\":");
  std::string error;
  auto file = AppendingFile::Open(path.string(), &error);
  ASSERT_TRUE(file) << error;
  ASSERT_TRUE(file->AppendRecord("{}\n", &error)) << error;
  ASSERT_TRUE(file->AppendRecord("{}\n", &error)) << error;
  // Only the first append has to add a line end, since the file ended in the middle of a line. The
  // second finds a complete line and adds no blank one.
  EXPECT_EQ(Contents(path), "{\"torn\":\n{}\n{}\n");
}

TEST(AppendingFile, KnowsWhenItsPathNamesAnotherFile) {
  ScratchDir scratch;
  std::string error;
  // No file is there yet: Open creates it, which is why the rename below finds something to move.
  auto file = AppendingFile::Open((scratch / "log").string(), &error);
  ASSERT_TRUE(file) << error;
  EXPECT_TRUE(file->NamedByPath());
  std::filesystem::rename(scratch / "log", scratch / "log.1");
  EXPECT_FALSE(file->NamedByPath());
}

// Log rotation: the log is renamed, later removed, while a writer still holds it open.
TEST(AppendingFile, TakesRecordsWhileRenamedAndRemoved) {
  ScratchDir scratch;
  std::string error;
  auto file = AppendingFile::Open((scratch / "log").string(), &error);
  ASSERT_TRUE(file) << error;
  ASSERT_TRUE(file->AppendRecord("{\"n\":1}\n", &error)) << error;
  std::error_code renamed;
  // The error_code overload turns a refused rename, as Windows gives for a file opened without
  // delete sharing, into a failed check with its message instead of an exception.
  std::filesystem::rename(scratch / "log", scratch / "log.1", renamed);
  ASSERT_FALSE(renamed) << renamed.message();
  ASSERT_TRUE(file->AppendRecord("{\"n\":2}\n", &error)) << error;
  // The second record is in the renamed file: appends follow the open file, not the path it was
  // opened by.
  EXPECT_EQ(Contents(scratch / "log.1"), "{\"n\":1}\n{\"n\":2}\n");
  std::error_code removed;
  EXPECT_TRUE(std::filesystem::remove(scratch / "log.1", removed)) << removed.message();
  // The file has no name left, so the record can't be read back by path. Only the success of the
  // append is checked.
  EXPECT_TRUE(file->AppendRecord("{\"n\":3}\n", &error)) << error;
  EXPECT_FALSE(file->NamedByPath());
}

TEST(AppendingFile, RefusesWhatIsNoRegularFile) {
  std::string error;
  EXPECT_FALSE(AppendingFile::Open(kNullDevice, &error));
  EXPECT_EQ(error, std::string(kNullDevice) + ": not a regular file");
}

TEST(WriteNewFile, NeverWritesOverAFile) {
  ScratchDir scratch;
  const auto path = scratch.Write("spill", "kept");
  std::string error;
  // Both halves matter: the call reports failure for a name already taken, and the old content is
  // still whole afterwards.
  EXPECT_FALSE(WriteNewFile(path.string(), "new", &error));
  EXPECT_EQ(Contents(path), "kept");
  EXPECT_TRUE(WriteNewFile((scratch / "other").string(), "new", &error)) << error;
  EXPECT_EQ(Contents(scratch / "other"), "new");
}

}  // namespace
}  // namespace brindle::platform
