#pragma once

#include <cstdint>

// The bits of a session's active-operation word.
inline constexpr uint64_t kOpFind = 1;
inline constexpr uint64_t kOpDigest = 2;
inline constexpr uint64_t kOpEncrypt = 4;
inline constexpr uint64_t kOpDecrypt = 8;
inline constexpr uint64_t kOpSign = 16;
inline constexpr uint64_t kOpVerify = 32;
inline constexpr uint64_t kOpExtraData = 64;

// The operations whose start depends on what else is active.
enum class SessionStart { FindObjects, Encrypt, Decrypt, Digest, Sign, Verify, ExtraData };

// Whether the operation may start while the given bits are active.
bool MayStart(SessionStart start, uint64_t active);
