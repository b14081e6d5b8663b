#pragma once

#include <cstdint>

// The digital envelope of the key import:
// SEQUENCE { INTEGER version, OBJECT IDENTIFIER, OBJECT IDENTIFIER,
//            OCTET STRING (128-byte encrypted key), OCTET STRING (content) }.
// Every pointer is a view into the parsed bytes.
struct EnvelopeRecord {
    struct Element {
        uint32_t length;
        uint32_t tag;
        const uint8_t *value;
    };
    struct AlgorithmId {
        uint32_t kind; // 6 for the first, 389 for the second; the bytes are not examined
        uint32_t length;
        const uint8_t *value;
        uint32_t tag;
    };
    Element version;
    AlgorithmId keyAlgorithm;
    AlgorithmId contentAlgorithm;
    Element encryptedKey;
    Element encryptedContent;
};

constexpr uint32_t kEnvelopeEncryptedKeyLength = 128;

// True only for exactly that structure, the outer value ending after the
// second OCTET STRING. The outer tag is not checked.
bool ParseWrappedKeyDer(const uint8_t *data, uint32_t length, EnvelopeRecord *out);
