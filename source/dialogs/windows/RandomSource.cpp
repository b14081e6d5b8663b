/*
 * Supplies the random values that order the keyboard's keys, through a replaceable function.
 */
#include "RandomSource.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

uint32_t SystemRandom32()
{
    uint32_t value = 0;
    for (;;) {
        const ssize_t n = ::getrandom(&value, sizeof value, 0);
        // An interrupted or short read goes round again, so only a completely filled value is
        // returned.
        if (n == static_cast<ssize_t>(sizeof value))
            return value;
        if (n < 0 && errno != EINTR)
            std::abort(); // no cryptographic source: never shuffle predictably
    }
}

RandomSource &KeyboardRandomSource()
{
    static RandomSource source = SystemRandom32;
    return source;
}
