/*
 * Runs the PIN strength functions over tables of short PINs and compares each result. The single
 * pattern tests return true when they find their weakness, while IntensityCheck returns 0 for an
 * acceptable PIN and a negative code otherwise. PINs are passed as pointer and length, and the
 * last test makes sure that the length alone decides where reading stops.
 */
#include <gtest/gtest.h>

#include <string>

#include "checkPassword.h"

namespace {

struct PinCase {
    std::string pin;
    bool expected;
};

using PinTest = bool (*)(const char *, unsigned long);

// Names the function and the PIN in a failure, since the line number is the same for all rows.
void Check(PinTest test, const char *name, std::initializer_list<PinCase> cases)
{
    for (const auto &c : cases)
        EXPECT_EQ(test(c.pin.data(), c.pin.size()), c.expected) << name << "(\"" << c.pin << "\")";
}

TEST(PinStrength, IntensityCheck)
{
    const struct {
        std::string pin;
        int expected;
    } cases[] = {
        {"abc123", 0}, {"123456", -8}, {"abcdef", -8}, {"aaab12", -9}, {"a1", 0}, {"aaa", -8},
        {"", -8},      {"a1b2c3", 0},  {"ab111c", -9}, {"Zz9!", 0},   {"!!!!", -8},
    };
    for (const auto &c : cases)
        EXPECT_EQ(IntensityCheck(c.pin.data(), c.pin.size()), c.expected) << c.pin;
}

TEST(PinStrength, PatternTests)
{
    // Each character must be one above or one below the previous, in one direction throughout. A
    // single character passes. The bytes 7F and 80 must not count as neighbours.
    Check(IsSequentialPwd, "IsSequentialPwd",
          {{"123456", true},
           {"654321", true},
           {"abcdef", true},
           {"123457", false},
           {"ba", true},
           {"aa", false},
           {"7", true},
           {std::string("\x7F\x80", 2), false}});
    // Looks for pairs of equal characters whose values go up or down by one. "113355" fails
    // because its pairs step by two, "11223" because a character is left over.
    Check(IsDuplicatedPwd, "IsDuplicatedPwd",
          {{"112233", true},
           {"332211", true},
           {"aabbccdd", true},
           {"1122334455", true},
           {"112233445566", true},
           {"113355", false},
           {"12", false},
           {"11", true},
           {"11223", false},
           {"112234", false}});
    Check(IsLessThreeDiffPwd, "IsLessThreeDiffPwd",
          {{"121212", true}, {"aaaaaa", true}, {"abc", false}, {"aaaabc", false}, {"", true}});
    Check(IsContinueThreeChars, "IsContinueThreeChars",
          {{"111234", true}, {"234111", true}, {"11211", false}, {"1", false}, {"ab", false}});
    // True means that a letter or a digit is missing, so "a1" gives false. The last literal is
    // split because "\xC11" would be read as one escape; the byte C1 must not pass as a letter.
    Check(IsNumAndLetter, "IsNumAndLetter",
          {{"abcdef", true},
           {"123456", true},
           {"a1", false},
           {"Z9", false},
           {"!@#$", true},
           {"1!@#", true},
           {"", true},
           {std::string("\xC1" "1", 2), true}});
}

TEST(PinStrength, NeverReadsBeyondTheLength)
{
    // Only the first byte is in the PIN; the rest of the text must not count.
    const char text[] = "a111";
    // Reading on would find the digit and the run of 1s in "a111" and reverse the first three
    // results.
    EXPECT_TRUE(IsNumAndLetter(text, 1));
    EXPECT_FALSE(IsContinueThreeChars(text, 1));
    EXPECT_TRUE(IsSequentialPwd(text, 1));
    EXPECT_FALSE(IsSequentialPwd(text, 0));
    EXPECT_FALSE(IsDuplicatedPwd(text, 0));
    EXPECT_FALSE(IsContinueThreeChars(text, 0));
}

} // namespace
