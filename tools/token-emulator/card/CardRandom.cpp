/*
 * Fills a buffer from OpenSSL's generator or, once seeded, repeatably from the top byte of
 * successive 64-bit outputs.
 */
#include "card/CardRandom.h"

#include <openssl/rand.h>

namespace emucard {

bool CardRandom::Fill(std::span<uint8_t> out) {
    if (out.empty()) {
        return true;
    }
    if (!m_seeded) {
        return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
    }
    for (auto& byte : out) {
        byte = static_cast<uint8_t>((*m_seeded)() >> 56);
    }
    return true;
}

}  // namespace emucard
