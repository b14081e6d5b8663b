#pragma once

#include "objects/CDigestObj.h"
#include "objects/Sm3.h"

// SM3 with 256-bit output and the module's own 16-byte DigestInfo prefix.
class CSM3Obj : public CDigestObj {
public:
    CSM3Obj();
    ~CSM3Obj() override;

    void Init() override;
    void Update(const uint8_t *data, uint32_t length) override;
    void Final(uint8_t *out) override;
    uint32_t GetDigestLength() const override { return 32; }

private:
    SM3_CONTEXT context_;
};
