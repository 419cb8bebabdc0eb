#pragma once
// Tests on the real hand data of ../shared/hands skip with a message when it is absent. A
// build configured with -DKV_REQUIRE_HAND_DATA=ON (as CI's is) fails them instead, so that
// they can never silently not run there. Used as GTEST_SKIP() is:
//
//   if (picture.empty()) KV_HANDS_MISSING() << "hand test data not found: " << path;

#include <gtest/gtest.h>

#if KV_REQUIRE_HAND_DATA
#define KV_HANDS_MISSING() GTEST_FAIL() << "this build requires the hand data: "
#else
#define KV_HANDS_MISSING() GTEST_SKIP()
#endif
