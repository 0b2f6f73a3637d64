// The PostgreSQL client module as the programs load it: each way of not getting it is said,
// naming the file and why, and the first candidate that exists is the one taken.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "records/server_store.h"
#include "tests/common/param_name.h"
#include "tests/common/scratch_dir.h"

namespace brindle::records {
namespace {

struct ModuleCase {
  std::string name;
  std::string file;  // "$D/..." is in the test's folder; "" the candidate does not exist
  std::string reason;
};

class ModuleRows : public ::testing::TestWithParam<ModuleCase> {
 protected:
  ScratchDir dir_;
};

TEST_P(ModuleRows, AModuleThatCannotServeIsNamedWithItsReason) {
  const ModuleCase& row = GetParam();
  std::string file = row.file;
  if (file.empty()) file = (dir_ / "brindleiap-postgres.so").string();
  if (file == "$D/text") {
    file = dir_.Write("brindleiap-postgres.so", std::string(200, 'x') + "\n").string();
  }
  std::string error;
  EXPECT_EQ(LoadServerClient({file}, &error), nullptr);
  EXPECT_NE(error.find("the PostgreSQL client " + file + " cannot be loaded: "), std::string::npos)
      << error;
  EXPECT_NE(error.find(row.reason), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ModuleRows,
    ::testing::Values(ModuleCase{"Missing", "", "No such file or directory"},
                      ModuleCase{"NotAModule", "$D/text", "invalid ELF header"},
                      ModuleCase{"WithoutTheExport", BRINDLEIAP_MODULE_WITHOUT_ENTRY,
                                 "undefined symbol: brindleiap_server_client"},
                      ModuleCase{"ForAnotherInterface", BRINDLEIAP_MODULE_OF_ANOTHER_INTERFACE,
                                 "it was built for another version of brindleiap"}),
    testing::ParamName());

TEST(ServerModule, TheFirstCandidateThatExistsIsLoaded) {
  ScratchDir dir;
  std::string error;
  const ServerClient* client =
      LoadServerClient({(dir / "absent.so").string(), BRINDLEIAP_POSTGRES_MODULE}, &error);
  ASSERT_NE(client, nullptr) << error;
  EXPECT_NE(client->CheckUrl("postgresql://station:s3cret@db.example/factory").find("password"),
            std::string::npos);
  EXPECT_EQ(client->CheckUrl("postgresql://station@db.example/factory"), "");
  EXPECT_EQ(client->Describe("postgresql://station@db.example:6543/factory"),
            "PostgreSQL db.example:6543/factory");
}

TEST(ServerModule, AProgramInTheBuildTreeFindsTheModuleTheBuildMade) {
  std::string error;
  EXPECT_NE(ServerClientModule(&error), nullptr) << error;
}

}  // namespace
}  // namespace brindle::records
