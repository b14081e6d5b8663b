#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "objects/SecretKeyOfType.h"

struct rc2_key_st;

// An RC2 key: CryptInit builds the schedule from the whole CKA_VALUE and
// the mechanism's effective key bits. The blocks run through OpenSSL's RC2
// functions on that schedule; no provider, no library context of the host
// application's is touched. The schedule is wiped when replaced or freed.
class CRC2KeyObj : public SecretKeyOfType<CKK_RC2, true> {
public:
    explicit CRC2KeyObj(CK_SLOT_ID slotId = 0);
    ~CRC2KeyObj() override;
    CRC2KeyObj(const CRC2KeyObj &) = delete;
    CRC2KeyObj &operator=(const CRC2KeyObj &) = delete;

    // ECB with a parameter of at least 8 bytes (its first 4 the effective
    // bits), CBC and CBC_PAD with a CK_RC2_CBC_PARAMS; effective bits 1 to
    // 1024, key values 1 to 128 bytes.
    CK_RV CryptInit(const CK_MECHANISM *mechanism) override;
    CK_RV GetBlockSize(const CK_MECHANISM *mechanism, CK_ULONG *size) override;

    // Whole 8-byte blocks; CBC leaves iv at the last ciphertext block.
    bool Ecb(const uint8_t *in, size_t length, uint8_t *out, bool encrypt);
    bool Cbc(const uint8_t *in, size_t length, uint8_t *out, uint8_t iv[8], bool encrypt);

private:
    struct Wiper {
        void operator()(rc2_key_st *schedule) const;
    };
    std::unique_ptr<rc2_key_st, Wiper> schedule_;
};
