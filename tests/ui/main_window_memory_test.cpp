// The remembered path through the window: an odd "setup.dat" never stops it, a path keeps its
// bytes from the file to the download and back, and "?????" stands for no file.
#include <sys/stat.h>

#include <QDir>
#include <QLineEdit>
#include <QRadioButton>
#include <QScopeGuard>
#include <fstream>
#include <optional>

#include "engine/operator_lines.h"
#include "tests/common/param_name.h"
#include "tests/ui/window_fixture.h"
#include "ui/last_file_memory.h"

namespace brindle::testing {
namespace {

// Puts something at the place of "setup.dat", opens the window on it, and compares the path field,
// the image file and, after closing, the bytes found there. The setup must be in place before
// Open(), since the checks right after it already expect the remembered path. Tests that go on to
// download look at the Status pane and at what the virtual device received: either the exact image
// or no report at all. Paths are handled as raw bytes throughout, because some of them are not
// valid text.
constexpr const char* kCannotOpen = "ERROR: Cannot open this Runtime binary file!!\r\n";

// Binary mode and an explicit length keep zero bytes and line ends just as the test gives them.
void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

class MemoryWindowTest : public WindowTest {
 public:
  std::filesystem::path SetupFile() const { return SetupDirectory() / "setup.dat"; }
  // On POSIX native() is the name's bytes without any conversion, so names built from it can be
  // compared byte for byte.
  std::string DirBytes() const { return SetupDirectory().native(); }
};

struct OddSetupRow {
  std::string name;
  // Creates the odd object at the given path, before the window is opened.
  std::function<void(const std::filesystem::path&)> make;
  std::string field_bytes;                 // what 1015 shows, as file-system bytes
  std::optional<std::string> after_close;  // none: the file is left as it was
};
void PrintTo(const OddSetupRow& row, std::ostream* out) {
  *out << row.name;
}

class OddSetupFileTest : public MemoryWindowTest,
                         public ::testing::WithParamInterface<OddSetupRow> {};

TEST_P(OddSetupFileTest, NeverStopsTheWindow) {
  const OddSetupRow& row = GetParam();
  row.make(SetupFile());
  Open();
  EXPECT_EQ(Control<QLineEdit>(1015)->text(), FromFileSystemBytes(row.field_bytes));
  // Without this the check that the window is no longer visible would hold even if close() did
  // nothing.
  Show();
  EXPECT_TRUE(window_->close());
  EXPECT_FALSE(window_->isVisible());
  if (row.after_close) {
    EXPECT_EQ(ReadBytes(SetupFile()), *row.after_close);
  } else {
    // Used by the folder row, where there are no bytes to read back; it is enough that the folder
    // is still there.
    EXPECT_TRUE(std::filesystem::is_directory(SetupFile()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, OddSetupFileTest,
    ::testing::Values(OddSetupRow{"folder",
                                  [](const std::filesystem::path& file) {
                                    std::filesystem::create_directory(file);
                                  },
                                  "", std::nullopt},
                      OddSetupRow{"pipe",
                                  [](const std::filesystem::path& file) {
                                    // Opening a pipe for reading normally blocks until a writer
                                    // comes, so a window that did so would hang here. The expected
                                    // text after closing also means that an ordinary file has
                                    // taken the pipe's place.
                                    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
                                  },
                                  "", "?????\r\n"},
                      // Garbage of 10 MB once grew with every close.
                      OddSetupRow{"huge",
                                  [](const std::filesystem::path& file) {
                                    std::string garbage(10 << 20, '\0');
                                    // A line feed at every fifth byte gives a great many short
                                    // lines, and i * 13 cut to one byte fills the rest with all
                                    // sorts of values: i = 1 gives 13, a carriage return, and i =
                                    // 256 gives 0.
                                    for (std::size_t i = 0; i < garbage.size(); ++i)
                                      garbage[i] = static_cast<char>(i % 5 == 0 ? '\n' : i * 13);
                                    WriteBytes(file, garbage + "\r\n");
                                  },
                                  "", "?????\r\n"},
                      OddSetupRow{"binary",
                                  [](const std::filesystem::path& file) {
                                    // The length 9 is needed because the text begins with a zero
                                    // byte. The path is the six bytes before "\r\n"; the stray
                                    // 0x80 after the line is dropped, so closing leaves eight
                                    // bytes.
                                    WriteBytes(file, std::string("\0\x01\xfe\xff/x\r\n\x80", 9));
                                  },
                                  std::string("\0\x01\xfe\xff/x", 6),
                                  std::string("\0\x01\xfe\xff/x\r\n", 8)}),
    ParamName());

TEST_F(MemoryWindowTest, UnreadableFileGivesNoPath) {
  WriteBytes(SetupFile(), "/secret.bin\r\n");
  std::filesystem::permissions(SetupFile(), std::filesystem::perms::none);
  // A user such as root can read the file in spite of its mode; then the case cannot be set up and
  // the test is skipped.
  if (std::ifstream(SetupFile()).is_open()) GTEST_SKIP() << "permissions do not bind this user";
  Open();
  EXPECT_EQ(window_->image_path(), "?????");
  EXPECT_EQ(Control<QLineEdit>(1015)->text(), "");
  EXPECT_FALSE(window_->image_file().has_value());
}

TEST_F(MemoryWindowTest, ANameThatIsNoValidTextKeepsItsBytes) {
  // 0xE9 followed by "-" and a lone 0xFF are not valid UTF-8, so a plain conversion to text and
  // back would lose them.
  const std::string name = DirBytes() + "/caf\xe9-\xff.bin";
  const QByteArray image = Pattern(2500);
  WriteBytes(name, image.toStdString());
  // QTemporaryDir cannot name it to remove it.
  const auto remove = qScopeGuard([&name] {
    // The overload with an error code does not throw, which matters inside a scope guard's
    // destructor.
    std::error_code ignored;
    std::filesystem::remove(name, ignored);
  });
  WriteBytes(SetupFile(), name + "\r\n");

  Open();
  EXPECT_EQ(window_->image_file(), name);
  EXPECT_FALSE(Control<QLineEdit>(1015)->text().isEmpty());
  Click(1038);
  Click(1001);
  bool passed = false;
  ASSERT_TRUE(AwaitDownloadEnd(&passed));
  EXPECT_TRUE(passed) << Pane();
  Device()->Inspect([&](const VirtualDeviceModel& model) {
    EXPECT_EQ(model.received_image(), std::vector<std::uint8_t>(image.begin(), image.end()));
  });

  Show();
  EXPECT_TRUE(window_->close());
  EXPECT_EQ(ReadBytes(SetupFile()), name + "\r\n");
}

// The system would cut such a name at the zero and open the file named by its first part.
TEST_F(MemoryWindowTest, ARememberedNameWithAZeroByteNeverOpens) {
  const std::string real = WriteFile("a.bin", Pattern(2000)).toStdString();
  // The length 5 keeps the leading zero byte; as a plain C string the literal would be empty and
  // the name would be that of the real file.
  const std::string remembered = real + std::string("\0.old", 5);
  WriteBytes(SetupFile(), remembered + "\r\n");

  Open();
  Click(1038);
  Click(1001);
  // Starts as true so that the check below fails unless the end of the download really set it to
  // false.
  bool passed = true;
  ASSERT_TRUE(AwaitDownloadEnd(&passed));
  EXPECT_FALSE(passed);
  EXPECT_EQ(Pane(), std::string(kStartLine) + kCannotOpen + kBurnFailLine);
  Device()->Inspect([](const VirtualDeviceModel& model) { EXPECT_TRUE(model.reports().empty()); });

  Show();
  EXPECT_TRUE(window_->close());
  EXPECT_EQ(ReadBytes(SetupFile()), remembered + "\r\n");
}

struct PlaceholderRow {
  std::string name;
  std::optional<std::string> setup;  // none: no "setup.dat"
  QString field;
  int radio_id;
};
void PrintTo(const PlaceholderRow& row, std::ostream* out) {
  *out << row.name;
}

// A file named "?????" waits in the working folder; it must never be sent.
class PlaceholderTest : public MemoryWindowTest,
                        public ::testing::WithParamInterface<PlaceholderRow> {
 public:
  void SetUp() override {
    MemoryWindowTest::SetUp();
    saved_ = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir_.path()));
    WriteFile("?????", Pattern(2000));
  }
  // The working folder belongs to the whole process and has to be put back for the tests that
  // follow.
  void TearDown() override { QDir::setCurrent(saved_); }
  QString saved_;
};

TEST_P(PlaceholderTest, IsNeverOpened) {
  const PlaceholderRow& row = GetParam();
  if (row.setup) WriteBytes(SetupFile(), *row.setup);
  Open();
  EXPECT_EQ(window_->image_path(), "?????");
  EXPECT_EQ(Control<QLineEdit>(1015)->text(), row.field);
  EXPECT_FALSE(window_->image_file().has_value());

  Control<QRadioButton>(row.radio_id)->setChecked(true);
  Click(1038);
  Click(1001);
  bool passed = true;
  ASSERT_TRUE(AwaitDownloadEnd(&passed));
  EXPECT_FALSE(passed);
  EXPECT_EQ(Pane(), std::string(kStartLine) + kCannotOpen + kBurnFailLine);
  EXPECT_TRUE(ResultShows(1011));
  Device()->Inspect([](const VirtualDeviceModel& model) { EXPECT_TRUE(model.reports().empty()); });

  Show();
  EXPECT_TRUE(window_->close());
  EXPECT_EQ(ReadBytes(SetupFile()), "?????\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Starts, PlaceholderTest,
    ::testing::Values(PlaceholderRow{"no_setup_file", std::nullopt, "", 1034},
                      PlaceholderRow{"remembered_placeholder", "?????\r\n", "?????", 1034},
                      PlaceholderRow{"remembered_placeholder_boot_loader", "?????\r\n", "?????",
                                     1035},
                      PlaceholderRow{"remembered_placeholder_config", "?????\r\n", "?????", 1036}),
    ParamName());

TEST_F(MemoryWindowTest, AChosenFileReplacesThePlaceholder) {
  WriteBytes(SetupFile(), "?????\r\n");
  Open();
  const QString chosen = WriteFile("chosen.bin", Pattern(100));
  ChooseFile(chosen);
  // Compared as file-system bytes, the same form that closing the window writes to "setup.dat".
  EXPECT_EQ(window_->image_file(), ToFileSystemBytes(chosen));
  Show();
  EXPECT_TRUE(window_->close());
  EXPECT_EQ(ReadBytes(SetupFile()), ToFileSystemBytes(chosen) + "\r\n");
}

}  // namespace
}  // namespace brindle::testing
