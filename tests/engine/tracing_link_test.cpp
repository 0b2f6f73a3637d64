/*
 * Runs a TracingLink around a simulated device and checks both the results it passes on and the
 * text it traces: one line per report, with direction, size and bytes, or a failure notice.
 */
#include "engine/tracing_link.h"

#include <gtest/gtest.h>

#include "simulator/virtual_link.h"
#include "job_fakes.h"

namespace brindle {
namespace {

TEST(TracingLink, DumpsEachReportWithDirectionAndOutcome) {
  // With fail-read=2 the first status read succeeds and the second fails, which gives one line of
  // each kind.
  VirtualDeviceConnection device(*Scenario::Parse("fail-read=2", nullptr));
  testing::RecordingTrace trace;
  TracingLink link(device, trace);

  OutputReport report{};
  EncodeImageTypeCommand(report, Command::SETIMGTYPE, ImageType::KvmSystemCode);
  std::array<std::uint8_t, kStatusReportSize> status{};
  status[0] = kReportId;
  ASSERT_TRUE(link.SendOutputReport(report));
  ASSERT_TRUE(link.ReadInputReport(status));
  ASSERT_FALSE(link.ReadInputReport(status));
  EXPECT_EQ(link.InputReportLength(), kStatusReportSize);

  // Asking for InputReportLength adds no line; the failed read does.
  ASSERT_EQ(trace.lines.size(), 3u);
  EXPECT_EQ(trace.lines[0].substr(0, 35), "SetOutputReport [1030] 01 05 01 00 ");
  EXPECT_EQ(trace.lines[0].substr(trace.lines[0].size() - 5), " ...\n") << "long reports are cut";
  EXPECT_EQ(trace.lines[1], "GetInputReport [8] 01 10 00 01 00 00 00 00\n");
  EXPECT_EQ(trace.lines[2].substr(0, 22), "GetInputReport FAILED ");
}

}  // namespace
}  // namespace brindle
