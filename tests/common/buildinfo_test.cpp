/*
 * Checks that the version text begins with three integers separated by dots.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "common/buildinfo.h"

TEST(BuildInfo, VersionHasThreeNumbers) {
    const char* v = tavelinVersion();
    int a, b, c;
    ASSERT_EQ(3, sscanf(v, "%d.%d.%d", &a, &b, &c)) << v;
}
