// Placeholder until the module tests land.
#include <gtest/gtest.h>
#include "cgi_api.h"
TEST(Smoke, Links) { EXPECT_EQ(strcmpci("A", "a"), 0); }
