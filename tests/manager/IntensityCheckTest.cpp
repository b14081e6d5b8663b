/*
 * Feeds sample PINs to IntensityCheck and compares its codes: rising and falling runs both give
 * -7, mixed letters and digits 0.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "Utilities/IntensityCheck.h"

TEST(ManagerIntensityCheck, RulesApplyInOrder)
{
    struct Case {
        const char *pin;
        int result;
    } cases[] = {{"112233", -6}, {"123456", -7}, {"fedcba", -7}, {"aabbab", -5},
                 {"a1b2c3", 0}, {"q7w8e9r0", 0}};
    for (const Case &c : cases)
        EXPECT_EQ(keystead::IntensityCheck(c.pin, std::strlen(c.pin)), c.result) << c.pin;
}
