/*
 * Collects the character classes of a password into a bit set, then grades that set against length
 * limits that loosen as the classes grow.
 */
#include "core/PasswordStrength.h"

namespace {

// One bit per class, so OR gathers them and a switch can name each combination.
enum : unsigned { kSpecial = 1, kDigit = 2, kUpper = 4, kLower = 8 };

unsigned ClassOf(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return kDigit;
    if (c >= 'A' && c <= 'Z')
        return kUpper;
    if (c >= 'a' && c <= 'z')
        return kLower;
    if (c >= 0x20 && c <= 0x7E)
        return kSpecial; // the printable rest: blank and punctuation
    // Control characters and bytes above 0x7E add no class but still count towards the length.
    return 0;
}

// The grade of a set of classes at a length of at least 4.
int Grade(unsigned classes, long length)
{
    switch (classes) {
    case 0:
    case kDigit:
    case kUpper:
    case kLower:
        return length <= 16 ? kPasswordWeak : kPasswordMedium;
    case kSpecial:
    case kDigit | kUpper:
    case kDigit | kLower:
    case kUpper | kLower:
        // "abc123" has two classes and 6 characters, so it is medium; the same mix is strong from
        // 17.
        return length <= 16 ? kPasswordMedium : kPasswordStrong;
    case kSpecial | kDigit:
    case kSpecial | kUpper:
    case kSpecial | kLower:
        return length <= 8 ? kPasswordMedium : kPasswordStrong;
    case kSpecial | kUpper | kLower:
        return length <= 4 ? kPasswordMedium : kPasswordStrong;
    default:
        // What remains is three classes including a digit, or all four: strong from 4 characters
        // on.
        return kPasswordStrong;
    }
}

} // namespace

int CheckPasswordStrength(const char *password, long length)
{
    if (!password || length < 1)
        return kPasswordWeak;
    unsigned classes = 0;
    for (long i = 0; i < length; ++i)
        classes |= ClassOf(static_cast<unsigned char>(password[i]));
    // Below 4 characters the mix does not matter.
    if (length < 4)
        return kPasswordWeak;
    return Grade(classes, length);
}
