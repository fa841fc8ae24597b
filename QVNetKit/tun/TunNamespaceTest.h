#pragma once
// Test support for the end-to-end tests that need a network namespace of
// their own process (so that every engine socket is made there): the test
// process only runs each such test again in a child that owns one.

#include <gtest/gtest.h>

#include "TunTopology.h"

namespace tuntopo {

// From a test's SetUp in the test process: runs the current test again in
// a child owning its network namespace, and makes the child's skip or
// failure this test's.
inline void rerunInPrivateNamespace() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto outcome = runTestInPrivateNamespace(info->test_suite_name(), info->name());
    if (!outcome.skipped.empty()) GTEST_SKIP() << outcome.skipped;
    ASSERT_EQ(outcome.exitCode, 0) << "the test failed in its own namespace (above)";
}

}  // namespace tuntopo
