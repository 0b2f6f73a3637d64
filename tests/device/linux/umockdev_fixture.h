// Base fixture of the tests that run the real hidraw code against emulated devices.
#pragma once

#include <gtest/gtest.h>
#include <umockdev.h>

#include <memory>

#include "tests/device/linux/emulated_hidraw.h"

namespace brindle::testing {

class UmockdevTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testbed_ = std::make_unique<HidrawTestbed>();
    // Without the preload library the code under test would see the host's real devices.
    ASSERT_TRUE(umockdev_in_mock_environment())
        << "run this test through umockdev-wrapper (LD_PRELOAD=libumockdev-preload.so.0)";
  }

  // Connections must be gone before the test bed: an open emulated node outliving it hangs.
  void TearDown() override { testbed_.reset(); }

  HidrawTestbed& testbed() { return *testbed_; }

 private:
  std::unique_ptr<HidrawTestbed> testbed_;
};

}  // namespace brindle::testing
