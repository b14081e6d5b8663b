#include "objects/CSM3Obj.h"

#include <cstring>

#include "objects/SecureWipe.h"

namespace {

// The prefix the tokens expect in front of an SM3 hash. Its identifier bytes
// are the ones the tokens were built with, not the DER form of the published
// SM3 object identifier; keep them as they are.
constexpr uint8_t kSm3Prefix[16] = {0x30, 0x2E, 0x30, 0x0A, 0x06, 0x08, 0x2A, 0x81,
                                    0x9C, 0x91, 0x45, 0x01, 0x83, 0x11, 0x04, 0x20};

} // namespace

CSM3Obj::CSM3Obj()
{
    SetTypeName("SM3 Object");
    SetPrefix(kSm3Prefix, sizeof kSm3Prefix);
    std::memset(&context_, 0, sizeof context_);
}

CSM3Obj::~CSM3Obj()
{
    SecureWipe(&context_, sizeof context_);
}

void CSM3Obj::Init()
{
    sm3_starts(&context_, 256);
}

void CSM3Obj::Update(const uint8_t *data, uint32_t length)
{
    sm3_update(&context_, data, length);
}

void CSM3Obj::Final(uint8_t *out)
{
    if (out)
        sm3_finish(&context_, out);
}
