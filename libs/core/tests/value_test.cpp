#include "core/value.h"

#include <gtest/gtest.h>

TEST(Value, Smoke) { ASSERT_TRUE(kelv::core::parse("[1]").has_value()); }
