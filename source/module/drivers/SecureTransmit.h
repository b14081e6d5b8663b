#pragma once

#include <cstdint>

#include "drivers/CApduCommand.h"
#include "drivers/IApduTransport.h"
#include "drivers/StatusWords.h"

class CTokenBase;

// Time-out of the banking drivers' GET CHALLENGE.
inline constexpr uint32_t kBankingChallengeTimeoutMs = 100000;

// The body of every driver's Transmit: serialise the command, protected by
// mode under key when both are given, and exchange it over transport.
// A protected command first fetches a fresh 8-byte card challenge with
// GET CHALLENGE; the challenge and the command go under one token
// transaction, so no other command reaches the card between them. A request
// the serialiser refuses (mode, key length, size) is answered 0xFFFE before
// anything is sent. Returns the card's status word or 0xFFFF / 0xFFFE /
// 0xFFFD; a banking token's 6F87 to GET CHALLENGE is passed on.
uint16_t SecureTransmit(DriverFamily family, CTokenBase &token, IApduTransport &transport,
                        const CApduCommand *command, uint8_t *response, uint64_t *responseLength,
                        const uint8_t *key, uint8_t keyLength, uint8_t mode, uint32_t timeoutMs);
