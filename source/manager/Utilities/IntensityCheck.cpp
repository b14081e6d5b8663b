/*
 * Runs three PIN tests in a fixed order and returns the code of the first match, or 0.
 */
#include "IntensityCheck.h"

#include "checkPassword.h"

namespace keystead {

int IntensityCheck(const char *pin, size_t length)
{
    if (IsDuplicatedPwd(pin, length))
        return kPinDuplicated;
    if (IsSequentialPwd(pin, length))
        return kPinSequential;
    if (IsLessThreeDiffPwd(pin, length))
        return kPinFewDifferent;
    return 0;
}

} // namespace keystead
