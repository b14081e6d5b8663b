/*
 * Compares two byte strings under a mask and stops at the first masked difference.
 */
#include "objects/MaskedCompare.h"

int MaskedCompare(const uint8_t *a, const uint8_t *b, uint32_t n, const uint8_t *mask)
{
    constexpr uint32_t kMaxLength = 32;
    // Null pointers also give 0, so 0 alone does not prove equality.
    if (!a || !b || !mask || n > kMaxLength)
        return 0;
    for (uint32_t i = 0; i < n; ++i) {
        int left = a[i] & mask[i];
        int right = b[i] & mask[i];
        if (left != right)
            return left < right ? -1 : 1;
    }
    return 0;
}
