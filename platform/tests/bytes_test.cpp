#include <qel_platform/bytes.hpp>

#include <gtest/gtest.h>

TEST(Bytes, Placeholder) { EXPECT_TRUE(qel_platform::Bytes().empty()); }
