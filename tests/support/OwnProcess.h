#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

// Runs checks in a new process of their own: the test binary started again
// for this test alone (GoogleTest's thread-safe death-test style, an exec,
// never a bare fork). For what a process keeps for its whole life, which
// any earlier test of the process may have set. The checks' failures show
// on the standard output; the test fails when any of them does.
template <typename Checks>
void ExpectInOwnProcess(Checks checks)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            checks();
            std::fflush(stdout);
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "")
        << "the checks failed in their own process (see its output above)";
}
