/*
 * Checks the coordinate parser by element count, not values.
 */
#include <gtest/gtest.h>
#include "utils.h"
// Two inner pairs must give two elements.
TEST(Smoke, Parses) { EXPECT_EQ(parseCoords("[[1,2],[3,4]]").size(), 2u); }
