#pragma once

#include <cstdio>

// The host programs report through their exit code: 1 and the failed
// condition on standard error.
#define CHECK(cond)                                                                                                  \
    do {                                                                                                             \
        if (!(cond)) {                                                                                               \
            std::fprintf(stderr, "failed: %s\n", #cond);                                                             \
            return 1;                                                                                                \
        }                                                                                                            \
    } while (0)
