// Commands that would cut a running download short ask first; the answer decides, and a job
// that ends while the question is open is not reported as stopped.
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QWindow>
#include <cstring>

#include "engine/operator_lines.h"
#include "tests/ui/window_fixture.h"
#include "ui/last_file_memory.h"
#include "ui/stop_question.h"

namespace brindle::testing {
namespace {

struct CommandRow {
  std::string name;
  std::function<void(WindowTest&)> run;
  // What the command has done once it went through.
  std::function<void(WindowTest&)> expect_done;
};
void PrintTo(const CommandRow& row, std::ostream* out) {
  *out << row.name;
}

struct AnswerRow {
  std::string name;
  std::function<std::function<bool()>(WindowTest&)> answer;
  bool stops;    // the job fails and the stopped line is written
  bool goes_on;  // the command goes through
};
void PrintTo(const AnswerRow& row, std::ostream* out) {
  *out << row.name;
}

using StopParam = std::tuple<CommandRow, AnswerRow>;

void ExpectClosed(WindowTest& test, int result) {
  EXPECT_FALSE(test.window_->isVisible());
  EXPECT_EQ(test.window_->result(), result);
}

const CommandRow kCommands[] = {
    {"close_button", [](WindowTest& test) { test.window_->windowHandle()->close(); },
     [](WindowTest& test) {
       ExpectClosed(test, QDialog::Rejected);
       EXPECT_TRUE(LastFileMemory(test.SetupDirectory()).Read().has_value());
     }},
    {"escape", [](WindowTest& test) { QTest::keyClick(test.window_.get(), Qt::Key_Escape); },
     [](WindowTest& test) {
       ExpectClosed(test, QDialog::Rejected);
       EXPECT_FALSE(LastFileMemory(test.SetupDirectory()).Read().has_value());
     }},
    {"enter",
     [](WindowTest& test) {
       auto* vid = test.Control<QLineEdit>(1041);
       vid->setFocus(Qt::OtherFocusReason);
       QTest::keyClick(vid, Qt::Key_Return);
     },
     [](WindowTest& test) { ExpectClosed(test, QDialog::Accepted); }},
    {"disconnect", [](WindowTest& test) { test.Click(1038); },
     [](WindowTest& test) {
       EXPECT_TRUE(test.window_->isVisible());
       EXPECT_FALSE(test.window_->connected());
       EXPECT_EQ(test.Control<QPushButton>(1038)->text(), "Connect");
     }},
};

const AnswerRow kAnswers[] = {
    {"yes", [](WindowTest&) { return [] { return true; }; }, true, true},
    {"no", [](WindowTest&) { return [] { return false; }; }, false, false},
    // The operator answers Yes only after the job has ended by itself.
    {"yes_after_the_job_ended",
     [](WindowTest& test) {
       return [&test] {
         EXPECT_TRUE(test.AwaitDownloadEnd());
         return true;
       };
     },
     false, true},
    // Nobody answers the real question: the job's end closes it, and the command goes on as
    // if no job had been running.
    {"left_open_until_the_job_ended",
     [](WindowTest& test) {
       return [&test] {
         // Should the window never close it, the test fails instead of waiting forever.
         QTimer watchdog;
         watchdog.setSingleShot(true);
         QObject::connect(&watchdog, &QTimer::timeout, &watchdog, [] {
           ADD_FAILURE() << "the question outlived its job";
           if (QWidget* open = QApplication::activeModalWidget()) open->close();
         });
         watchdog.start(30000);
         return MessageBoxStopQuestion()(test.window_.get());
       };
     },
     false, true},
};

class StopQuestionTest : public WindowTest, public ::testing::WithParamInterface<StopParam> {};

TEST_P(StopQuestionTest, TheAnswerDecides) {
  const auto& [command, answer] = GetParam();
  StartLongDownload();
  Show();
  answer_stop_ = answer.answer(*this);
  QSignalSpy ended(window_.get(), &CBrindleIAPDlg::DownloadEnded);

  command.run(*this);
  EXPECT_EQ(stop_question_owners_, std::vector<QWidget*>{window_.get()});
  ASSERT_TRUE(!ended.isEmpty() || ended.wait(60000));
  const bool passed = ended.at(0).at(0).toBool();
  const std::string pane = Pane();

  if (answer.goes_on) {
    command.expect_done(*this);
  } else {
    EXPECT_TRUE(window_->isVisible());
    EXPECT_TRUE(window_->connected());
  }
  const std::size_t stopped = pane.find(kStoppedByOperatorLine);
  if (!answer.stops) {
    EXPECT_TRUE(passed) << pane;
    EXPECT_EQ(stopped, std::string::npos) << pane;
    return;
  }
  EXPECT_FALSE(passed);
  ASSERT_NE(stopped, std::string::npos) << pane;
  // Nothing of the failure before the line, all of it after: the job's own failure line and
  // then the summary.
  const std::string before = pane.substr(0, stopped);
  const std::string after = pane.substr(stopped + std::strlen(kStoppedByOperatorLine));
  EXPECT_EQ(before.find("ail"), std::string::npos) << pane;
  const std::size_t burn_fail = after.find(kBurnFailLine);
  ASSERT_NE(burn_fail, std::string::npos) << pane;
  EXPECT_EQ(burn_fail + std::strlen(kBurnFailLine), after.size()) << pane;
  // Which of the job's failure lines it is depends on the report the closing link cut short:
  // a block's send ("DNLOAD FAIL") or its status read ("Get status fail").
  const std::string failure = after.substr(0, burn_fail);
  EXPECT_TRUE(failure.find("FAIL") != std::string::npos ||
              failure.find("Get status fail") != std::string::npos)
      << pane;
  Device()->Inspect([](const VirtualDeviceModel& model) { EXPECT_FALSE(model.completed()); });
}

INSTANTIATE_TEST_SUITE_P(CommandsAndAnswers, StopQuestionTest,
                         ::testing::Combine(::testing::ValuesIn(kCommands),
                                            ::testing::ValuesIn(kAnswers)),
                         [](const ::testing::TestParamInfo<StopParam>& row) {
                           return std::get<0>(row.param).name + "_" + std::get<1>(row.param).name;
                         });

TEST_F(WindowTest, NoQuestionWithoutAJobOnTheLink) {
  Open();
  Show();
  Click(1038);
  ChooseFile(WriteFile("image.bin", Pattern(2000)));
  Click(1001);
  ASSERT_TRUE(AwaitDownloadEnd());
  Click(1038);  // Disconnect after the job
  EXPECT_FALSE(window_->connected());
  EXPECT_TRUE(window_->close());
  EXPECT_TRUE(stop_question_owners_.empty());
}

TEST_F(WindowTest, ALinkMadeDuringAJobIsLetGoWithoutAQuestion) {
  StartLongDownload();
  Click(1038);  // Disconnect, answered Yes: the job is failing on its closed link
  Click(1038);  // Connect again
  ASSERT_TRUE(window_->download_running());
  Click(1038);  // Disconnect the new link: the old job does not use it
  EXPECT_FALSE(window_->connected());
  EXPECT_EQ(stop_question_owners_.size(), 1u);
  ASSERT_TRUE(AwaitDownloadEnd());
}

}  // namespace
}  // namespace brindle::testing
