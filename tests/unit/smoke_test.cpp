#include <gtest/gtest.h>

#include "update/update.h"

TEST(Smoke, VersionRecordsCompareByText) {
  EXPECT_EQ((VersionInfo{"1.2", "3"}), (VersionInfo{"1.2", "3"}));
  EXPECT_NE((VersionInfo{"1.2", "3"}), (VersionInfo{"1.2", "03"}));
}
