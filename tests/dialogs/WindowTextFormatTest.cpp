/*
 * Runs a table of templates through FormatWindowText: %d and %ld take the values in order, a space
 * flag is honoured, %% becomes one percent sign, and other conversions, placeholders without a
 * value and spare values change nothing.
 */
#include <gtest/gtest.h>

#include "multilang/WindowTextFormat.h"

using kelvo::FormatWindowText;

TEST(WindowTextFormat, FillsOnlyIntegerPlaceholders)
{
    struct {
        const char *text;
        std::initializer_list<long> values;
        const char *out;
    } cases[] = {
        {"Enter %d - %d characters", {6, 12}, "Enter 6 - 12 characters"},
        {"more than % d times", {5}, "more than  5 times"},
        {"%s %n %x %p %%d", {1}, "%s %n %x %p %d"},
        {"%d and %d", {3}, "3 and %d"},
        {"no placeholders", {1, 2}, "no placeholders"},
        {"trailing %", {}, "trailing %"},
        {"还剩%d次机会", {2}, "还剩2次机会"},
        {"%d", {-4}, "-4"},
        {"you can try %ld times.", {3}, "you can try 3 times."},
        {"%ld %ld %l", {7}, "7 %ld %l"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(FormatWindowText(c.text, c.values), c.out) << c.text;
}
