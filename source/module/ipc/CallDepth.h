#pragma once

#include <cstdint>

// Process-wide call depth of the function tracer.
extern uint64_t CallDepthCounter;

// Add 1 to (subtract 1 from) *counter under the process-wide call-depth
// mutex and return the new value.
int64_t IncrementCallDepth(uint64_t *counter);
int64_t DecrementCallDepth(uint64_t *counter);
