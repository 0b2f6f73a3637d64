// Downloads driven through the window: results, the worker's lines, and what happens when the
// link goes away or the window closes while a job runs.
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>

#include "tests/common/param_name.h"
#include "tests/ui/window_fixture.h"
#include "ui/last_file_memory.h"

namespace brindle::testing {
namespace {

constexpr const char* kStart =
    "\r\n--- Start to transmit Runtime firmware to Brindle device ---\r\n";
constexpr const char* kBurnFail = "\r\nBurn fail\r\n";
constexpr const char* kSuccess = "--- Runtime firmware is transmitted successfully ---\r\n\r\n";

// The size check comes first because the subtraction is unsigned and would wrap for a text shorter
// than the tail.
bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Wraps the tones as a list holding one signal, so comparing it with played() also fails when the
// signal sounded twice or another one came with it.
std::vector<std::vector<Tone>> Signals(std::span<const Tone> tones) {
  return {std::vector<Tone>(tones.begin(), tones.end())};
}

TEST_F(WindowTest, NoFileEverChosenFailsToOpenTheImage) {
  Open();
  EXPECT_EQ(window_->image_path(), "?????");
  EXPECT_EQ(Control<QLineEdit>(1015)->text(), "");
  Click(1038);
  Click(1001);
  // Here and below, passed starts as the opposite of the expected result, so a value that was not
  // filled in fails the test.
  bool passed = true;
  ASSERT_TRUE(AwaitDownloadEnd(&passed));
  EXPECT_FALSE(passed);
  EXPECT_EQ(Pane(),
            std::string(kStart) + "ERROR: Cannot open this Runtime binary file!!\r\n" + kBurnFail);
  EXPECT_TRUE(ResultShows(1011));
  EXPECT_EQ(tones_->played(), Signals(kFailTones));
}

TEST_F(WindowTest, FullDownloadPasses) {
  Open();
  const QByteArray image = Pattern(3000);
  Click(1038);
  ChooseFile(WriteFile("image.bin", image));
  Click(1001);
  // Control 1012 is the result shown while the job runs; 1010 replaces it after a pass and 1011
  // after a failure.
  EXPECT_TRUE(ResultShows(1012));
  bool passed = false;
  ASSERT_TRUE(AwaitDownloadEnd(&passed));

  EXPECT_TRUE(passed);
  EXPECT_TRUE(ResultShows(1010));
  EXPECT_TRUE(EndsWith(Pane(), kSuccess)) << Pane();
  EXPECT_EQ(Pane().rfind(kStart, 0), 0u) << Pane();
  // The bar counts bytes, not blocks: 3000 for a 3000-byte image.
  EXPECT_EQ(Control<QProgressBar>(1000)->maximum(), 3000);
  EXPECT_EQ(Control<QProgressBar>(1000)->value(), 3000);
  EXPECT_EQ(Control<QPushButton>(1038)->text(), "Disconnect");
  // The link stays up after a pass, yet Download is disabled, so being connected is not enough to
  // enable it.
  EXPECT_FALSE(Control(1001)->isEnabled());
  EXPECT_TRUE(window_->connected());
  EXPECT_EQ(tones_->played(), Signals(kPassTones));
  Device()->Inspect([&](const VirtualDeviceModel& model) {
    EXPECT_TRUE(model.completed());
    EXPECT_EQ(model.image_type(), ImageType::KvmSystemCode);
    EXPECT_EQ(model.received_image(), std::vector<std::uint8_t>(image.begin(), image.end()));
  });
}

// The file holds 256 values as two hex digits, each followed by a space or, after every sixteenth,
// a newline. That is 768 characters, but the device must receive the 256 parsed bytes.
TEST_F(WindowTest, SoftwareConfigChoiceSendsTheBlock) {
  Open();
  QByteArray text;
  for (int i = 0; i < 256; ++i)
    text += QByteArray::number(i, 16).rightJustified(2, '0') + (i % 16 == 15 ? "\n" : " ");
  Control<QRadioButton>(1036)->setChecked(true);
  Click(1038);
  ChooseFile(WriteFile("config.txt", text));
  Click(1001);
  bool passed = false;
  ASSERT_TRUE(AwaitDownloadEnd(&passed));
  EXPECT_TRUE(passed) << Pane();
  Device()->Inspect([](const VirtualDeviceModel& model) {
    EXPECT_EQ(model.image_type(), ImageType::SoftwareConfig);
    EXPECT_EQ(model.received_bytes(), 256u);
  });
}

// Disconnecting asks first, and the fixture answers Yes. The job then ends as an ordinary failure,
// with its summary and result, and the controls for connecting and choosing a file are usable
// again.
TEST_F(WindowTest, DisconnectDuringAJobFailsIt) {
  StartLongDownload();
  Click(1038);
  bool passed = true;
  ASSERT_TRUE(AwaitDownloadEnd(&passed));

  EXPECT_FALSE(passed);
  EXPECT_EQ(stop_question_owners_.size(), 1u);  // answered Yes
  // rfind with position 0 matches only at the very start, so nothing may stand before these lines
  // in the pane.
  EXPECT_EQ(
      Pane().rfind("Download stopped by the operator\r\n--- Disconnect device ---\r\n\r\n", 0), 0u)
      << Pane();
  EXPECT_TRUE(EndsWith(Pane(), kBurnFail)) << Pane();
  EXPECT_TRUE(ResultShows(1011));
  EXPECT_TRUE(Control(1038)->isEnabled());
  EXPECT_TRUE(Control(1002)->isEnabled());
  EXPECT_TRUE(Control(1015)->isEnabled());
  EXPECT_FALSE(Control(1001)->isEnabled());
  EXPECT_EQ(Control<QPushButton>(1038)->text(), "Connect");
  Device()->Inspect([](const VirtualDeviceModel& model) { EXPECT_FALSE(model.completed()); });
}

// The scenario takes the device away in the middle of the transfer. Nobody clicks Disconnect, so
// the window must drop the link by itself and go back to offering Connect.
TEST_F(WindowTest, RemovalDuringAJobDisconnects) {
  Open("remove-at=2");
  Click(1038);
  ChooseFile(WriteFile("image.bin", Pattern(5000)));
  Click(1001);
  bool passed = true;
  ASSERT_TRUE(AwaitDownloadEnd(&passed));

  EXPECT_FALSE(passed);
  EXPECT_NE(Pane().find("--- Device Unpluged---\r\n\r\n"), std::string::npos) << Pane();
  // The job's lines stay together and end with the summary; the removal is told after them.
  EXPECT_TRUE(EndsWith(Pane(), std::string(kBurnFail) + "--- Device Unpluged---\r\n\r\n"))
      << Pane();
  EXPECT_FALSE(window_->connected());
  EXPECT_EQ(Control<QPushButton>(1038)->text(), "Connect");
  EXPECT_FALSE(Control(1001)->isEnabled());
  EXPECT_TRUE(ResultShows(1011));
}

// The new link must not be handed to a job started on the old one. Download therefore stays off
// after reconnecting, with a line in the pane saying why, and comes on when the old job ends,
// without another click.
TEST_F(WindowTest, ReconnectDuringAJobKeepsDownloadForTheNewLinkUntilTheJobEnds) {
  StartLongDownload();
  const auto first = Device();
  Click(1038);  // Disconnect
  Click(1038);  // Connect again while the first job is still ending
  // Guards the test itself: if the first job had already ended, the checks below would prove
  // nothing about the overlap.
  ASSERT_TRUE(window_->download_running());
  const auto second = Device();
  ASSERT_NE(first, second);
  EXPECT_FALSE(Control(1001)->isEnabled());
  EXPECT_NE(Pane().find("Download is enabled when it has stopped"), std::string::npos) << Pane();

  bool passed = true;
  ASSERT_TRUE(AwaitDownloadEnd(&passed));
  EXPECT_FALSE(passed);
  // The old job never reached the new link.
  second->Inspect([](const VirtualDeviceModel& model) { EXPECT_TRUE(model.reports().empty()); });
  EXPECT_TRUE(Control(1001)->isEnabled());

  // The earlier failure must leave nothing behind that spoils the next job on the new link.
  ChooseFile(WriteFile("small.bin", Pattern(2000)));
  Click(1001);
  ASSERT_TRUE(AwaitDownloadEnd(&passed));
  EXPECT_TRUE(passed) << Pane();
}

// close() returns only after the job has ended, as the checks follow it without serving events in
// between. The path is remembered at closing, even though the download failed.
TEST_F(WindowTest, ClosingDuringAJobEndsItFirst) {
  StartLongDownload();
  window_->show();

  EXPECT_TRUE(window_->close());
  EXPECT_EQ(stop_question_owners_.size(), 1u);  // answered Yes
  EXPECT_FALSE(window_->download_running());
  EXPECT_FALSE(window_->isVisible());
  // The job failed through its own paths and its last lines still reached the pane.
  EXPECT_NE(Pane().find("Download stopped by the operator\r\n"), std::string::npos) << Pane();
  EXPECT_TRUE(EndsWith(Pane(), kBurnFail)) << Pane();
  EXPECT_EQ(LastFileMemory(SetupDirectory()).Read(), ToFileSystemBytes(window_->image_path()));
  window_.reset();
}

// Here the window is destroyed without being closed first. The device is fetched beforehand
// because the window can no longer be asked for it, and it is inspected afterwards to see that the
// transfer was cut off.
TEST_F(WindowTest, DestroyingDuringAJobLetsTheWorkerEndWithoutTheWindow) {
  StartLongDownload();
  const auto device = Device();
  window_.reset();
  device->Inspect([](const VirtualDeviceModel& model) { EXPECT_FALSE(model.completed()); });
  // Whatever the worker queued for the window is gone with it.
  QCoreApplication::processEvents();
}

TEST_F(WindowTest, NonAsciiPathDownloadsAndIsRemembered) {
  Open();
  ASSERT_TRUE(QDir(dir_.path()).mkdir("固件"));
  const QString path = WriteFile("固件/映像.bin", Pattern(2500));
  Click(1038);
  ChooseFile(path);
  EXPECT_EQ(Control<QLineEdit>(1015)->text(), path);
  Click(1001);
  bool passed = false;
  ASSERT_TRUE(AwaitDownloadEnd(&passed));
  EXPECT_TRUE(passed) << Pane();

  window_->close();
  // The remembered path is in the file system's encoding, so the expected bytes come from
  // encodeName and are compared with the raw file, not with decoded text.
  const std::string bytes = QFile::encodeName(path).toStdString();
  QFile setup(QString::fromStdString((SetupDirectory() / "setup.dat").string()));
  ASSERT_TRUE(setup.open(QIODevice::ReadOnly));
  EXPECT_EQ(setup.readAll().toStdString(), bytes + "\r\n");

  // The first window has written its memory on closing; the second one must show the same path
  // from setup.dat alone.
  window_.reset();
  Open();
  EXPECT_EQ(window_->image_path(), path);
  EXPECT_EQ(Control<QLineEdit>(1015)->text(), path);
}

TEST_F(WindowTest, EscapeEndsTheDialogWithoutWritingTheMemory) {
  Open();
  window_->show();
  QTest::keyClick(window_.get(), Qt::Key_Escape);
  EXPECT_EQ(window_->result(), QDialog::Rejected);
  EXPECT_FALSE(window_->isVisible());
  EXPECT_FALSE(LastFileMemory(SetupDirectory()).Read().has_value());
}

TEST_F(WindowTest, CloseStillClosesWhenTheMemoryCannotBeWritten) {
  // A directory that is a file cannot hold setup.dat, whoever we run as.
  QFile blocker(dir_.filePath("blocker"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  // The window is built by hand because its setup directory must be the blocking file. The finder
  // comes before the window, which is constructed from it.
  DialogServices services;
  services.tones = tones_;
  services.setup_directory = SetupDirectory() / "blocker";
  finder_ = std::make_unique<VirtualDeviceFinder>(Scenario{});
  window_ = std::make_unique<CBrindleIAPDlg>(*finder_, std::move(services));
  window_->show();
  EXPECT_TRUE(window_->close());
  EXPECT_FALSE(window_->isVisible());
}

struct FilterRow {
  std::string name;
  int radio_id;
  QString filter;
  QString suffix;
};
void PrintTo(const FilterRow& row, std::ostream* out) {
  *out << row.name;
}

class FileFilterTest : public WindowTest, public ::testing::WithParamInterface<FilterRow> {};

// The chosen file need not exist: choosing just takes over the path, and the image is opened when
// a download runs. The radio button is set first because the filter is picked when the question is
// asked.
TEST_P(FileFilterTest, FollowsTheImageChoice) {
  Open();
  Control<QRadioButton>(GetParam().radio_id)->setChecked(true);
  ChooseFile(dir_.filePath("chosen"));
  ASSERT_EQ(questions_.size(), 1u);
  EXPECT_EQ(questions_[0].filter, GetParam().filter);
  EXPECT_EQ(questions_[0].default_suffix, GetParam().suffix);
  EXPECT_EQ(Control<QLineEdit>(1015)->text(), dir_.filePath("chosen"));
}

INSTANTIATE_TEST_SUITE_P(
    Choices, FileFilterTest,
    ::testing::Values(FilterRow{"kvm_code", 1034, "Binary files(*.bin)", "bin"},
                      FilterRow{"boot_loader", 1035, "Binary files(*.bin)", "bin"},
                      FilterRow{"software_config", 1036, "Text files(*.txt)", "txt"}),
    ParamName());

// An empty answer stands for a cancelled file dialog. It must clear neither the stored path nor
// the edit box.
TEST_F(WindowTest, CancelledChoiceKeepsThePath) {
  Open();
  ChooseFile(dir_.filePath("first.bin"));
  ChooseFile(QString());
  EXPECT_EQ(window_->image_path(), dir_.filePath("first.bin"));
  EXPECT_EQ(Control<QLineEdit>(1015)->text(), dir_.filePath("first.bin"));
}

}  // namespace
}  // namespace brindle::testing
