#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <span>

namespace emucard {

// The card's random source: OpenSSL's by default, a seeded generator for
// reproducible tests.
class CardRandom {
public:
    void Seed(uint64_t seed) { m_seeded.emplace(seed); }
    bool Fill(std::span<uint8_t> out);

private:
    std::optional<std::mt19937_64> m_seeded;
};

}  // namespace emucard
