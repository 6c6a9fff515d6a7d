#include <gtest/gtest.h>
#include "exposure/tree_set.hpp"
TEST(Smoke, Builds) { SUCCEED(); }
