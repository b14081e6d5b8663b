#pragma once

#include <cstdint>

// Result codes of the process-level services (mutexes, shared memory,
// notification channel). One meaning throughout.
enum ServiceResult : uint32_t {
    kServiceOk = 0,
    kServiceExists = 1,       // exists already, already attached or registered
    kServiceNotFound = 2,
    kServiceBadArgument = 3,  // unusable name, size out of range, damaged shared data
    kServiceNotOpen = 4,      // not open, or a lock was not obtained
    kServiceSystemError = 5,
    kServiceTableFull = 6,
};
