// A run put together by the service, as every front end asks for it: what it refuses, as data,
// and a prepared run that downloads.
#include "service/run_preparation.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "engine/image_choices.h"
#include "tests/common/param_name.h"
#include "tests/common/scratch_dir.h"

namespace brindle::service {
namespace {

// Bytes this process has read through system calls so far.
std::uint64_t BytesRead() {
  // The file holds pairs of a key and a number, and extraction splits at whitespace, so the key
  // keeps its colon. If the file cannot be opened or the key is absent, the result is 0.
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

// Gives each test its own scratch directory with a small image in it, and a simulated request for
// that image which the tests then alter.
class Preparing : public ::testing::Test {
 protected:
  RunRequest Request(const std::filesystem::path& image) const {
    RunRequest request;
    request.image = image;
    request.radio_index = kRadioKvmSystemCode;
    request.vendor_id = kDefaultVendorId;
    request.product_id = kDefaultProductId;
    request.simulate = true;
    return request;
  }
  // Must stay declared before image_, whose initializer writes through it; members are initialized
  // in order of declaration.
  ScratchDir scratch_;
  const std::filesystem::path image_ = scratch_.Write("fw.bin", std::string(3000, '\x42'));
};

// A mistaken path can name gigabytes: the size alone refuses them, before a byte is read.
TEST_F(Preparing, AnOversizeImageIsRefusedFromItsSizeUnread) {
  const auto big = scratch_.Sparse("big.bin", off_t{1} << 30);
  // Sampled after the file is made and right before the call, so that the difference covers
  // PrepareRun and not the setup.
  const std::uint64_t before = BytesRead();
  const Preparation prepared = PrepareRun(Request(big));
  const std::uint64_t read = BytesRead() - before;
  ASSERT_TRUE(prepared.refusal);
  EXPECT_EQ(prepared.refusal->kind, RefusalKind::ImageTooLarge);
  // The bound is 1 MiB rather than zero because sampling the counter reads a little itself.
  // Reading the image would add 1 << 30 = 1073741824 bytes, the size that the wording must quote.
  EXPECT_LT(read, std::uint64_t{1} << 20) << "the image was read to be refused";
  EXPECT_NE(Wording(*prepared.refusal).find("1073741824 bytes"), std::string::npos);
}

struct RefusalCase {
  const char* name;
  // Receives the scratch directory as an argument because that belongs to the running test, while
  // the table of rows is built apart from any fixture.
  std::function<void(RunRequest&, const ScratchDir&)> change;
  RefusalKind kind;
  std::string said;
};

// Preparing already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class PreparationRefusals : public Preparing, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(PreparationRefusals, AreAKindAndASubjectWordedOnce) {
  RunRequest request = Request(image_);
  // Applied to an otherwise complete request, so the refusal can be traced to the row's change.
  GetParam().change(request, scratch_);
  const Preparation prepared = PrepareRun(request);
  ASSERT_TRUE(prepared.refusal);
  // A refused preparation must not also carry a run that a front end could start.
  EXPECT_FALSE(prepared.run);
  // Compares names instead of enumerators, so a mismatch is readable in the test output.
  EXPECT_EQ(KindName(prepared.refusal->kind), KindName(GetParam().kind));
  EXPECT_NE(Wording(*prepared.refusal).find(GetParam().said), std::string::npos)
      << Wording(*prepared.refusal);
}

// How each system's device link says that a file is no device of its kind.
#ifdef _WIN32
constexpr const char* kFileIsNoDevice = "not a HID interface path";
#else
constexpr const char* kFileIsNoDevice = "a regular file, not a hidraw node";
#endif

// Rows that misuse the image as a log, history file or device take the path from the request
// itself, so both settings name the same existing file. MissingImage instead points into the
// scratch directory at a name that was never written.
INSTANTIATE_TEST_SUITE_P(
    Requests, PreparationRefusals,
    ::testing::Values(
        RefusalCase{"MissingImage",
                    [](RunRequest& r, const ScratchDir& s) { r.image = s / "missing.bin"; },
                    RefusalKind::ImageUnreadable, "No such file or directory"},
        RefusalCase{"DigestDiffers",
                    [](RunRequest& r, const ScratchDir&) { r.expect_sha256 = "000000000000"; },
                    RefusalKind::DigestMismatch, "not 000000000000 as --expect-sha256 requires"},
        RefusalCase{"LogIsTheImage",
                    [](RunRequest& r, const ScratchDir&) { r.log_path = r.image.string(); },
                    RefusalKind::LogUnusable, "is the image file"},
        RefusalCase{"ScenarioUnknown",
                    [](RunRequest& r, const ScratchDir&) { r.scenario = "flaky"; },
                    RefusalKind::ScenarioInvalid, "flaky"},
        RefusalCase{"HistoryIsTheImage",
                    [](RunRequest& r, const ScratchDir&) {
                      r.history_choice = records::HistoryChoice{.no_history = false,
                                                                .option_given = true,
                                                                .option_value = r.image.string(),
                                                                .simulated = false};
                    },
                    RefusalKind::HistoryRefused, "--history"},
        RefusalCase{"DeviceIsAFile",
                    [](RunRequest& r, const ScratchDir&) {
                      // The only row to leave simulation; together with the two settings below it
                      // makes the image file the named device, so the refusal is about the kind of
                      // file.
                      r.simulate = false;
                      r.device_named = true;
                      r.device = r.image.string();
                    },
                    RefusalKind::DeviceNode, kFileIsNoDevice}),
    testing::ParamName{});

// Keeps the outcomes and ignores all other reports, so the test can look at each device after the
// run.
class Collecting final : public line::ProductionReporter {
 public:
  void Found(const InventoryDevice&) override {}
  void Status(const InventoryDevice&, std::string_view, const std::vector<std::string>&) override {}
  void Progress(const InventoryDevice&, std::int64_t, std::int64_t) override {}
  // Stores a copy without a lock, which relies on the results arriving one at a time.
  void Result(const line::DeviceOutcome& outcome) override { results.push_back(outcome); }
  void Counts(const line::Tally&) override {}
  void Notice(std::string_view) override {}
  void Summary(const std::vector<line::DeviceOutcome>&, int) override {}
  std::vector<line::DeviceOutcome> results;  // the queue hands them on one at a time
};

TEST_F(Preparing, APreparedRunDownloadsIntoItsDevicesAndChecksWhatTheyGot) {
  RunRequest request = Request(image_);
  // Three simulated devices are asked for here, and exactly three results are expected below.
  request.scenario = "devices=3";
  request.several = true;
  Preparation prepared = PrepareRun(request);
  // The refusal is dereferenced only if the assertion fails, so a missing run has to come with a
  // refusal.
  ASSERT_TRUE(prepared.run) << Wording(*prepared.refusal);
  EXPECT_EQ(prepared.run->image().facts().size, 3000U);
  Collecting reporter;
  // The reporter is handed over before RunAll, and the results are read only after RunAll has
  // returned.
  prepared.run->Start(reporter);
  EXPECT_EQ(prepared.run->RunAll(), line::LineResult::Passed);
  // The count is asserted first, since the loop below would pass without checking anything if no
  // result had arrived.
  ASSERT_EQ(reporter.results.size(), 3U);
  for (const auto& outcome : reporter.results) EXPECT_TRUE(outcome.passed()) << outcome.LastError();
}

}  // namespace
}  // namespace brindle::service
