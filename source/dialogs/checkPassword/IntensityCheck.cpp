/*
 * Returns the code of the first broken rule: "111" gives -8, not -9.
 */
#include "checkPassword.h"

int IntensityCheck(const char *pin, unsigned long length)
{
    if (IsNumAndLetter(pin, length))
        return kPinLacksDigitOrLetter;
    if (IsContinueThreeChars(pin, length))
        return kPinThreeInARow;
    return kPinAcceptable;
}
