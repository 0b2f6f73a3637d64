// One QApplication for the whole run; the platform comes from QT_QPA_PLATFORM (offscreen).
#include <gtest/gtest.h>

#include <QApplication>
#include <memory>

#ifdef BRINDLEIAP_TSAN_SUPPRESSIONS
// Read by ThreadSanitizer at start-up; TSAN_OPTIONS from the environment come on top.
extern "C" const char* __tsan_default_options() {
  return "suppressions=" BRINDLEIAP_TSAN_SUPPRESSIONS;
}
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests (as test discovery does at build time) needs no window system.
  std::unique_ptr<QApplication> app;
  if (!::testing::GTEST_FLAG(list_tests)) app = std::make_unique<QApplication>(argc, argv);
  return RUN_ALL_TESTS();
}
