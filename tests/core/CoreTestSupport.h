#pragma once

#include <gtest/gtest.h>

#include <functional>

namespace coretest
{
// Expects the integer 0 thrown: how the core reports malformed data (which the session's callers
// treat as a malformed packet) and a step past the end of a walk.
inline void expectThrowsZero(const std::function<void()>& call)
{
    try
    {
        call();
        ADD_FAILURE() << "no exception";
    }
    catch (int code)
    {
        EXPECT_EQ(code, 0);
    }
}
}  // namespace coretest
