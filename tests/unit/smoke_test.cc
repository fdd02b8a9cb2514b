#include <gtest/gtest.h>

#include "vek/vekmain.h"

// The driver returns a failure status when there is nothing to link.
TEST(Driver, NoArgumentsFails) {
  char prog[] = "vek";
  char *argv[] = {prog, nullptr};
  EXPECT_NE(vek_run(1, argv), 0);
}
