#pragma once

#include <vector>

#include "core/SecureBuffer.h"

// Byte vector for anything that may hold a secret (record buffers, working
// copies of key material); wiped when freed, through the module's one
// zeroing allocator.
using SecureBytes = std::vector<unsigned char, ZeroingAllocator<unsigned char>>;
