// Files as the other rooms see them: what may be read, what changed, appends of whole records.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/appending_file.h"
#include "platform/readable_file.h"
#include "tests/common/param_name.h"
#include "tests/common/scratch_dir.h"

namespace brindle::platform {
namespace {

std::string Contents(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct OpenCase {
  const char* name;
  const char* path;  // in a scratch folder holding "image.bin" and the FIFO "fifo"
  int error;         // 0 when it opens
};

class ReadableFileOpen : public ::testing::TestWithParam<OpenCase> {};

TEST_P(ReadableFileOpen, TakesRegularFilesOnlyAndNeverWaits) {
  ScratchDir scratch;
  scratch.Write("image.bin", "abc");
  ASSERT_EQ(mkfifo((scratch / "fifo").c_str(), 0600), 0);
  int error = 0;
  const auto file = ReadableFile::Open(scratch / GetParam().path, &error);
  EXPECT_EQ(file.has_value(), GetParam().error == 0);
  EXPECT_EQ(error, GetParam().error) << ErrorText(error);
}

INSTANTIATE_TEST_SUITE_P(Paths, ReadableFileOpen,
                         ::testing::Values(OpenCase{"RegularFile", "image.bin", 0},
                                           OpenCase{"Folder", ".", EISDIR},
                                           OpenCase{"FifoWithoutWriter", "fifo", kNotRegularFile},
                                           OpenCase{"Missing", "missing", ENOENT}),
                         testing::ParamName{});

TEST(ReadableFile, ReadsAFileThatGrewSinceItOpenedToItsEnd) {
  ScratchDir scratch;
  const auto path = scratch.Write("image.bin", "abc");
  int error = 0;
  auto file = ReadableFile::Open(path, &error);
  ASSERT_TRUE(file);
  std::ofstream(path, std::ios::app) << std::string(5000, 'x');
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(file->ReadToEnd(bytes));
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
  EXPECT_EQ(file->Read(out), 2);
  EXPECT_EQ(out[0], 'e');
}

TEST(AppendingFile, ATornLastLineGetsItsLineEndFirst) {
  ScratchDir scratch;
  const auto path = scratch.Write("log", "{\"torn\":");
  std::string error;
  auto file = AppendingFile::Open(path.string(), &error);
  ASSERT_TRUE(file) << error;
  ASSERT_TRUE(file->AppendRecord("{}\n", &error)) << error;
  ASSERT_TRUE(file->AppendRecord("{}\n", &error)) << error;
  EXPECT_EQ(Contents(path), "{\"torn\":\n{}\n{}\n");
}

TEST(AppendingFile, KnowsWhenItsPathNamesAnotherFile) {
  ScratchDir scratch;
  std::string error;
  auto file = AppendingFile::Open((scratch / "log").string(), &error);
  ASSERT_TRUE(file) << error;
  EXPECT_TRUE(file->NamedByPath());
  std::filesystem::rename(scratch / "log", scratch / "log.1");
  EXPECT_FALSE(file->NamedByPath());
}

TEST(AppendingFile, RefusesWhatIsNoRegularFile) {
  std::string error;
  EXPECT_FALSE(AppendingFile::Open("/dev/null", &error));
  EXPECT_EQ(error, "/dev/null: not a regular file");
}

TEST(WriteNewFile, NeverWritesOverAFile) {
  ScratchDir scratch;
  const auto path = scratch.Write("spill", "kept");
  std::string error;
  EXPECT_FALSE(WriteNewFile(path.string(), "new", &error));
  EXPECT_EQ(Contents(path), "kept");
  EXPECT_TRUE(WriteNewFile((scratch / "other").string(), "new", &error)) << error;
  EXPECT_EQ(Contents(scratch / "other"), "new");
}

}  // namespace
}  // namespace brindle::platform
