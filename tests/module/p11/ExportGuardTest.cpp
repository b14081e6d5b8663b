/*
 * Checks that GuardedCall hands back its callable's result and turns a thrown standard exception
 * or plain int into CKR_GENERAL_ERROR.
 */
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "p11/ExportGuard.h"

TEST(GuardedCall, PassesResultAndTurnsExceptionsIntoGeneralError)
{
    EXPECT_EQ(GuardedCall([] { return CKR_OK; }), CKR_OK);
    EXPECT_EQ(GuardedCall([] { return CKR_PIN_INCORRECT; }), CKR_PIN_INCORRECT);
    EXPECT_EQ(GuardedCall([]() -> CK_RV { throw std::bad_alloc(); }), CKR_GENERAL_ERROR);
    EXPECT_EQ(GuardedCall([]() -> CK_RV { throw 42; }), CKR_GENERAL_ERROR);
}
