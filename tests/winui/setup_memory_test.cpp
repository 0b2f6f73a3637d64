// setup.dat on Windows: the path's spelling in the system code page or as UTF-8 behind a mark,
// read back either way; the whole-or-nothing write; where the file goes when the program's
// folder cannot take it.
#include "winui/setup_memory.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tests/common/param_name.h"
#include "tests/common/scratch_dir.h"

namespace winui {
namespace {

struct SpellingRow {
  std::string name;
  std::wstring path;
  std::string bytes;  // in code page 1252, the system code page Wine gives an English locale
};

class SetupSpellingTest : public ::testing::TestWithParam<SpellingRow> {
 protected:
  void SetUp() override {
    if (GetACP() != 1252) GTEST_SKIP() << "the rows are spelled for code page 1252";
  }
};

TEST_P(SetupSpellingTest, EncodesAndReadsBack) {
  EXPECT_EQ(SetupMemory::Encode(GetParam().path), GetParam().bytes);
  EXPECT_EQ(SetupMemory::Decode(GetParam().bytes), GetParam().path);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SetupSpellingTest,
    ::testing::Values(SpellingRow{"Ascii", L"C:\\fw\\a.bin", "C:\\fw\\a.bin\r\n"},
                      SpellingRow{"CodePage", L"C:\\caf\u00e9.bin", "C:\\caf\xE9.bin\r\n"},
                      SpellingRow{"BeyondTheCodePage", L"C:\\\u0416\u0430\u0440.bin",
                                  "\xEF\xBB\xBF"
                                  "C:\\\xD0\x96\xD0\xB0\xD1\x80.bin\r\n"},
                      // Best fit would write "a" for it, naming another file.
                      SpellingRow{"NoBestFit", L"C:\\\u0101.bin",
                                  "\xEF\xBB\xBF"
                                  "C:\\\xC4\x81.bin\r\n"},
                      // A code-page spelling that starts like the mark would be read as UTF-8.
                      SpellingRow{"LooksLikeTheMark", L"\u00ef\u00bb\u00bfx",
                                  "\xEF\xBB\xBF\xC3\xAF\xC2\xBB\xC2\xBFx\r\n"},
                      SpellingRow{"NoFile", L"?????", "?????\r\n"},
                      SpellingRow{"Empty", L"", "\r\n"}),
    brindle::testing::ParamName());

TEST(SetupDecodeTest, KeepsTheLineRules) {
  EXPECT_EQ(SetupMemory::Decode("A\r\nB\r\n"), L"AB");
  EXPECT_EQ(SetupMemory::Decode("\xEF\xBB\xBF"
                                "no line end"),
            L"");
}

TEST(SetupMemoryTest, WriteThenReadRoundTrips) {
  const brindle::ScratchDir dir;
  const SetupMemory memory(dir.path() / "sub");  // made on the first write
  EXPECT_FALSE(memory.Read().has_value());
  const std::wstring path = L"C:\\\u0416\\firmware.bin";
  ASSERT_TRUE(memory.Write(path));
  EXPECT_EQ(memory.Read(), path);
  ASSERT_TRUE(memory.Write(L"C:\\b.bin"));  // replaces the file
  EXPECT_EQ(memory.Read(), L"C:\\b.bin");
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "sub"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(SetupMemoryTest, WriteFailsOverAFolderAndKeepsIt) {
  const brindle::ScratchDir dir;
  std::filesystem::create_directory(dir.path() / "setup.dat");
  EXPECT_FALSE(SetupMemory(dir.path()).Write(L"C:\\a.bin"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "setup.dat"));
}

TEST(SetupPlaceTest, WritableProgramFolderIsUsed) {
  const brindle::ScratchDir dir;
  EXPECT_EQ(SetupMemory::ChooseDirectory(dir.path()), dir.path());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "setup.dat.probe"));
}

TEST(SetupPlaceTest, FolderThatCannotTakeAFileFallsBackToLocalAppData) {
  const brindle::ScratchDir dir;
  wchar_t local[MAX_PATH] = {};
  ASSERT_GT(GetEnvironmentVariableW(L"LOCALAPPDATA", local, MAX_PATH), 0u);
  EXPECT_EQ(SetupMemory::ChooseDirectory(dir.path() / "missing"),
            std::filesystem::path(local) / L"BrindleIAP");
}

}  // namespace
}  // namespace winui
