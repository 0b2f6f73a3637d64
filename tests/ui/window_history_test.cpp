// The window's downloads in the history: each one recorded with the digest of the bytes the
// job read, whether it passed or stopped early, and nothing new in the Status pane.
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>

#include "engine/config_block.h"
#include "line/sha256.h"
#include "records/history_recorder.h"
#include "records/sqlite_store.h"
#include "tests/ui/window_fixture.h"

namespace brindle::testing {
namespace {

// Gives the window a real history kept in a file in the test's directory. WindowTest::Open hands
// history_ to the window, so it has to be set in SetUp, before a test opens one; Records() then
// closes both and reads the file back.
class WindowHistoryTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    // Any warning from the recorder fails the test through ADD_FAILURE, even when the record
    // itself turns out right.
    history_ = std::make_shared<service::WindowHistory>(
        std::make_unique<records::HistoryRecorder>(records::RecorderSettings{
            .target = {.enabled = true, .local_path = path_, .server_url = {}},
            .warn = [](const std::string& text) { ADD_FAILURE() << text; }}));
  }

  // The records, once the window and its history have closed.
  std::vector<records::DownloadRecord> Records() {
    // Both owners have to let go of the history before the file is read, so the window is gone
    // after this call: anything wanted from it, such as Pane(), must be read earlier.
    window_.reset();
    history_.reset();
    std::string error;
    std::string warning;
    auto store = records::SqliteStore::Open(path_, nullptr, &error, &warning);
    EXPECT_TRUE(store) << error;
    // ASSERT_TRUE cannot be used in a function that returns a value, so the failure is noted above
    // and an empty list returned. A failed query gives an empty list too, and the caller's check
    // of the size catches it.
    if (!store) return {};
    return store->Query({}, &error).value_or(std::vector<records::DownloadRecord>{});
  }

  static std::string Digest(const QByteArray& bytes) {
    return line::Sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                     static_cast<std::size_t>(bytes.size())));
  }

  // The base class, and with it dir_, is constructed before this initialiser runs, so the path is
  // ready for SetUp.
  std::string path_ = dir_.filePath("history.sqlite3").toStdString();
};

TEST_F(WindowHistoryTest, APassedDownloadIsRecordedWithTheDigestOfWhatWasSent) {
  Open();
  const QByteArray image = Pattern(200000);  // several read-ahead pieces
  Click(1038);
  ChooseFile(WriteFile("image.bin", image));
  Click(1001);
  bool passed = false;
  ASSERT_TRUE(AwaitDownloadEnd(&passed));
  EXPECT_TRUE(passed);
  EXPECT_EQ(Pane().find("history"), std::string::npos) << Pane();
  const auto records = Records();
  // Stops the test here, since records[0] below would be out of range on an empty list.
  ASSERT_EQ(records.size(), 1u);
  const auto& record = records[0];
  EXPECT_EQ(record.front_end, "brindleiap");
  EXPECT_EQ(record.result, "pass");
  EXPECT_EQ(record.image_sha256, Digest(image));
  // An image goes out unchanged, so both digests are the same; a configuration's differ, as the
  // last test shows.
  EXPECT_EQ(record.written_sha256, Digest(image));
  EXPECT_EQ(record.image_size, 200000);
  EXPECT_EQ(record.image_type, "kvm");
  EXPECT_EQ(record.vid_pid, "7A3E:5C21");
  EXPECT_EQ(record.bytes_acknowledged, 200000);
  EXPECT_FALSE(record.device_node.empty());
}

TEST_F(WindowHistoryTest, AFailedDownloadStillNamesTheWholeImage) {
  Open("error-after=3");
  const QByteArray image = Pattern(300000);
  Click(1038);
  ChooseFile(WriteFile("image.bin", image));
  Click(1001);
  bool passed = true;
  ASSERT_TRUE(AwaitDownloadEnd(&passed));
  EXPECT_FALSE(passed);
  const auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].result, "fail");
  EXPECT_EQ(records[0].outcome_kind, "block_not_acknowledged");
  // The digest covers all 300000 bytes although the download stopped early, so the record still
  // identifies the file.
  EXPECT_EQ(records[0].image_sha256, Digest(image));
  EXPECT_EQ(records[0].image_size, 300000);
}

// By its text's digest, and by the digest of the block that went out.
TEST_F(WindowHistoryTest, AConfigurationIsRecordedByItsTextAndItsBlock) {
  Open();
  QByteArray text;
  // Writes the values 00 to ff as two hex digits each, 16 to a line: 15 gives "0f" and a line end,
  // 16 gives "10" and a space.
  for (int i = 0; i < 256; ++i)
    text += QByteArray::number(i, 16).rightJustified(2, '0') + (i % 16 == 15 ? "\n" : " ");
  Control<QRadioButton>(1036)->setChecked(true);
  Click(1038);
  ChooseFile(WriteFile("config.txt", text));
  Click(1001);
  ASSERT_TRUE(AwaitDownloadEnd());
  const auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].image_type, "config");
  EXPECT_EQ(records[0].image_sha256, Digest(text));
  ConfigBlock block;
  // Builds the expected block from the same text; a short count would mean comparing against a
  // block that was only partly filled.
  ASSERT_EQ(block.BuildFromText(text.toStdString()).count, kConfigValueCount);
  EXPECT_EQ(records[0].written_sha256, line::Sha256Hex(block.Bytes()));
  EXPECT_NE(records[0].written_sha256, records[0].image_sha256);
}

}  // namespace
}  // namespace brindle::testing
