/*
 * Tests the bytes of a PIN for simple patterns, without copying or changing it. The sequence test
 * and the pair test share StepsByOne and differ in the stride they give it. The digit-and-letter
 * test works the other way round from the pattern tests: it returns true when something is
 * missing.
 */
#include "checkPassword.h"

namespace {

// The arithmetic tests read bytes as signed 8-bit values, so 0x80 does not
// follow 0x7F.
int Code(char c)
{
    return static_cast<signed char>(c);
}

// Whether every step between neighbours, stride bytes apart, is +1 (or
// every one -1), over count heads.
bool StepsByOne(const char *pin, unsigned long count, unsigned long stride)
{
    // A run of count heads has count - 1 steps: "1234" gives up = 3 and passes, "1232" gives up =
    // 2 and down = 1 and fails. A single head has no steps and passes.
    unsigned long up = 0, down = 0;
    for (unsigned long i = 1; i < count; ++i) {
        const int before = Code(pin[(i - 1) * stride]);
        const int after = Code(pin[i * stride]);
        if (after - 1 == before)
            ++up;
        if (after + 1 == before)
            ++down;
    }
    return up + 1 == count || down + 1 == count;
}

bool IsDigit(unsigned char c)
{
    return c >= 0x30 && c <= 0x39;
}

bool IsLetter(unsigned char c)
{
    // Clearing bit 0x20 folds lower case onto upper case: 0x61 becomes 0x41.
    const unsigned char upper = c & 0xDF;
    return upper >= 0x41 && upper <= 0x5A;
}

} // namespace

bool IsNumAndLetter(const char *pin, unsigned long length)
{
    // An empty PIN skips the loop and counts as lacking both.
    bool noDigit = true, noLetter = true;
    for (unsigned long i = 0; i < length && (noDigit || noLetter); ++i) {
        const auto c = static_cast<unsigned char>(pin[i]);
        if (IsDigit(c))
            noDigit = false;
        if (IsLetter(c))
            noLetter = false;
    }
    return noDigit || noLetter;
}

bool IsContinueThreeChars(const char *pin, unsigned long length)
{
    bool lastEqual = false;
    for (unsigned long i = 1; i < length; ++i) {
        const bool equal = pin[i] == pin[i - 1];
        if (equal && lastEqual)
            return true;
        lastEqual = equal;
    }
    return false;
}

bool IsSequentialPwd(const char *pin, unsigned long length)
{
    if (length == 0)
        return false;
    return StepsByOne(pin, length, 1);
}

bool IsDuplicatedPwd(const char *pin, unsigned long length)
{
    if (length == 0 || length % 2 != 0)
        return false;
    for (unsigned long k = 0; k < length / 2; ++k) {
        if (pin[2 * k] != pin[2 * k + 1])
            return false;
    }
    // In "112233" the heads 1, 2 and 3 stand at offsets 0, 2 and 4 and give two upward steps.
    return StepsByOne(pin, length / 2, 2);
}

bool IsLessThreeDiffPwd(const char *pin, unsigned long length)
{
    unsigned char seen[2];
    unsigned long distinct = 0;
    for (unsigned long i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(pin[i]);
        bool known = false;
        for (unsigned long j = 0; j < distinct; ++j)
            known = known || seen[j] == c;
        if (known)
            continue;
        // A third distinct value ends the test before it could be written past the two entries of
        // seen.
        if (distinct == 2)
            return false;
        seen[distinct++] = c;
    }
    return true;
}
