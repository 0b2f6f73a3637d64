// A file that the command line would refuse is not sent without a question: a configuration
// text chosen as firmware, an empty or too large image, a configuration text without its 256
// values. No ends it as a failed download that sent nothing; Yes sends it as it is.
#include <QFile>
#include <QPushButton>
#include <QRadioButton>

#include "engine/report_protocol.h"
#include "tests/common/param_name.h"
#include "tests/ui/window_fixture.h"

namespace brindle::testing {
namespace {

constexpr const char* kStart =
    "\r\n--- Start to transmit Runtime firmware to Brindle device ---\r\n";

QByteArray ConfigText(int lines) {
  QFile sample(BRINDLEIAP_SAMPLES "/config.txt");
  EXPECT_TRUE(sample.open(QIODevice::ReadOnly));
  const QList<QByteArray> all = sample.readAll().split('\n');
  QByteArray text;
  for (int i = 0; i < lines; ++i) text += all[i] + '\n';
  return text;
}

struct SendCase {
  std::string name;
  std::function<QByteArray()> bytes;
  int radio_index;
  bool answer;
  QString question;     // empty: none is asked
  std::string refused;  // the one line after No
};

class SendQuestion : public WindowTest, public ::testing::WithParamInterface<SendCase> {};

TEST_P(SendQuestion, AsksOnceAndTheAnswerDecides) {
  const SendCase& c = GetParam();
  Open();
  Click(1038);
  Control<QRadioButton>(1034 + c.radio_index)->click();
  const QByteArray bytes = c.bytes();
  ChooseFile(WriteFile("chosen", bytes));
  answer_send_ = c.answer;
  Click(1001);

  if (c.question.isEmpty()) {
    EXPECT_TRUE(send_questions_.empty());
  } else {
    ASSERT_EQ(send_questions_.size(), 1U);
    EXPECT_EQ(send_questions_[0], c.question);
  }
  if (!c.question.isEmpty() && !c.answer) {
    // Nothing reached the device, and the window shows a failed download.
    EXPECT_EQ(Pane(), c.refused);
    EXPECT_TRUE(ResultShows(1011));
    EXPECT_FALSE(window_->download_running());
    EXPECT_FALSE(Control<QPushButton>(1001)->isEnabled());
    Device()->Inspect(
        [](const VirtualDeviceModel& model) { EXPECT_TRUE(model.reports().empty()); });
    return;
  }
  // Sent as the file is, with the length line the job always writes.
  ASSERT_TRUE(AwaitDownloadEnd());
  EXPECT_EQ(Pane().rfind(kStart, 0), 0U) << Pane();
  const std::string length =
      "Runtime file is loaded. File size: " + std::to_string(bytes.size()) + " bytes.";
  EXPECT_NE(Pane().find(length), std::string::npos) << Pane();
  Device()->Inspect([](const VirtualDeviceModel& model) { EXPECT_FALSE(model.reports().empty()); });
}

// In the command line's words, about the file by its name.
const QString kTextAsBinary =
    "chosen: the file is a configuration text of 256 values, not a binary image. Send it anyway?";
const std::string kTextAsBinaryRefused =
    "ERROR: chosen: the file is a configuration text of 256 values, not a binary image; nothing "
    "was sent\r\n";
const QString kEmpty = "chosen: the image is empty: there is nothing to download. Send it anyway?";
const std::string kEmptyRefused =
    "ERROR: chosen: the image is empty: there is nothing to download; nothing was sent\r\n";
const QString kShortConfig =
    "chosen: the configuration text does not hold 256 values. Send it anyway?";
const std::string kShortConfigRefused =
    "ERROR: chosen: the configuration text does not hold 256 values; nothing was sent\r\n";

INSTANTIATE_TEST_SUITE_P(
    Files, SendQuestion,
    ::testing::Values(SendCase{"ConfigTextAsKvmNo", [] { return ConfigText(16); },
                               kRadioKvmSystemCode, false, kTextAsBinary, kTextAsBinaryRefused},
                      SendCase{"ConfigTextAsKvmYes", [] { return ConfigText(16); },
                               kRadioKvmSystemCode, true, kTextAsBinary, ""},
                      SendCase{"ConfigTextAsBootLoaderNo", [] { return ConfigText(16); },
                               kRadioBootLoader, false, kTextAsBinary, kTextAsBinaryRefused},
                      SendCase{"EmptyImageNo", [] { return QByteArray(); }, kRadioKvmSystemCode,
                               false, kEmpty, kEmptyRefused},
                      SendCase{"EmptyImageYes", [] { return QByteArray(); }, kRadioKvmSystemCode,
                               true, kEmpty, ""},
                      SendCase{"ShortConfigurationNo", [] { return ConfigText(3); },
                               kRadioSoftwareConfig, false, kShortConfig, kShortConfigRefused},
                      SendCase{"ShortConfigurationYes", [] { return ConfigText(3); },
                               kRadioSoftwareConfig, true, kShortConfig, ""},
                      SendCase{"GoodConfigurationAsksNothing", [] { return ConfigText(16); },
                               kRadioSoftwareConfig, false, "", ""},
                      SendCase{"GoodImageAsksNothing", [] { return Pattern(3000); },
                               kRadioKvmSystemCode, false, "", ""}),
    testing::ParamName{});

// One byte past 64 MiB (sparse, so it costs no disk); only No is tried, as Yes would send it.
TEST_F(WindowTest, TooLargeImageIsRefusedOnNo) {
  Open();
  Click(1038);
  const QString path = dir_.filePath("large.bin");
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  ASSERT_TRUE(file.resize(qint64{64} * 1024 * 1024 + 1));
  file.close();
  ChooseFile(path);
  answer_send_ = false;
  Click(1001);
  ASSERT_EQ(send_questions_.size(), 1U);
  const std::string wording =
      "large.bin: the image has 67108865 bytes, more than 67108864 (65536 blocks of 1024 "
      "bytes): its block numbers would repeat";
  EXPECT_EQ(send_questions_[0], QString::fromStdString(wording + ". Send it anyway?"));
  EXPECT_EQ(Pane(), "ERROR: " + wording + "; nothing was sent\r\n");
  EXPECT_TRUE(ResultShows(1011));
}

}  // namespace
}  // namespace brindle::testing
