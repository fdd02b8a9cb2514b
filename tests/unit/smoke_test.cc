#include <gtest/gtest.h>

#include "vek/vekmain.h"

// The driver ends the process with a failure status when there is nothing to
// link (it never returns: every exit goes through the exit hooks).
TEST(Driver, NoArgumentsFails) {
  // The driver expects the state of a fresh process, not whatever the tests
  // run before this one left behind: the child starts the binary anew.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  char prog[] = "vek";
  char *argv[] = {prog, nullptr};
  EXPECT_EXIT(vek_run(1, argv), testing::ExitedWithCode(1), "no input files");
}
