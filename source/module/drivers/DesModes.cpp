/*
 * Builds ECB encryption and two CBC-based MACs from the single-block functions SoftDes and
 * SoftDesDecrypt. The ECB routines differ only in the block operation they hand to EcbRun, while
 * both MACs share CbcChain and differ in what follows it. Either path works on a SecureBuffer
 * copy, so padding never touches the caller's input.
 */
#include "drivers/DesModes.h"

#include <cstring>

#include "core/SecureBuffer.h"
#include "drivers/SoftDes.h"

namespace {

// Copies the input into a zeroed buffer with room for method-2 padding.
SecureBuffer WorkingCopy(const uint8_t *in, uint32_t length)
{
    // Method-2 padding adds between 1 and 8 bytes: 13 bytes grow to 16, and 16 grow to 24. Eight
    // spare bytes therefore cover the worst case.
    SecureBuffer work(static_cast<size_t>(length) + 8);
    if (length)
        std::memcpy(work.data(), in, length);
    return work;
}

// With equal key halves the first two steps cancel out and the result is plain single DES.
void EdeBlock(const uint8_t *in, const uint8_t key[16], uint8_t *out)
{
    uint8_t a[8];
    uint8_t b[8];
    SoftDes(in, key, a);
    SoftDesDecrypt(a, key + 8, b);
    SoftDes(b, key, out);
    SecureWipe(a, sizeof a);
    SecureWipe(b, sizeof b);
}

// Undoes EdeBlock by applying the inverse steps in reverse order.
void DedBlock(const uint8_t *in, const uint8_t key[16], uint8_t *out)
{
    uint8_t a[8];
    uint8_t b[8];
    SoftDesDecrypt(in, key, a);
    SoftDes(a, key + 8, b);
    SoftDesDecrypt(b, key, out);
    SecureWipe(a, sizeof a);
    SecureWipe(b, sizeof b);
}

// Pads an unaligned input whichever block operation is passed, and strips nothing after
// decryption. An empty input runs no block and returns 0.
template <typename BlockFn>
uint32_t EcbRun(uint8_t *out, const uint8_t *in, uint32_t length, BlockFn block)
{
    SecureBuffer work = WorkingCopy(in, length);
    int32_t padded = static_cast<int32_t>(length);
    if (length % 8 != 0)
        PadIso9797M2(work.data(), &padded);
    for (int32_t offset = 0; offset < padded; offset += 8)
        block(work.data() + offset, out + offset);
    return static_cast<uint32_t>(padded);
}

// CBC chaining over the padded data with the first key; the final value
// stays in cv.
void CbcChain(const uint8_t key[8], const uint8_t iv[8], const uint8_t *data, uint32_t length, uint8_t cv[8])
{
    SecureBuffer work = WorkingCopy(data, length);
    int32_t padded = static_cast<int32_t>(length);
    // Done for aligned data too, so even an empty message gives one block, 0x80 and seven zeros,
    // to encrypt.
    PadIso9797M2(work.data(), &padded);
    std::memcpy(cv, iv, 8);
    for (size_t offset = 0; offset < static_cast<size_t>(padded); offset += 8) {
        for (int i = 0; i < 8; ++i)
            cv[i] ^= work[offset + i];
        // Input and output are the same buffer, so SoftDes has to support working in place;
        // RetailMac relies on this as well.
        SoftDes(cv, key, cv);
    }
}

} // namespace

int PadIso9797M2(uint8_t *buffer, int32_t *length)
{
    int32_t n = *length;
    buffer[n++] = 0x80;
    while (n % 8 != 0)
        buffer[n++] = 0;
    *length = n;
    return 0;
}

// Must agree with the padding in EcbRun: 13 gives (1 + 1) * 8 = 16, and 16 stays 16.
uint32_t EcbOutputLength(uint32_t length) { return length % 8 == 0 ? length : (length / 8 + 1) * 8; }

void DesEcbEncrypt(uint8_t *out, const uint8_t *in, uint32_t length, const uint8_t key[8])
{
    EcbRun(out, in, length, [key](const uint8_t *b, uint8_t *o) { SoftDes(b, key, o); });
}

void DesEcbDecrypt(uint8_t *out, const uint8_t *in, uint32_t length, const uint8_t key[8])
{
    EcbRun(out, in, length, [key](const uint8_t *b, uint8_t *o) { SoftDesDecrypt(b, key, o); });
}

int32_t Des3EcbEncrypt(uint8_t *out, const uint8_t *in, uint32_t length, const uint8_t key[16])
{
    return static_cast<int32_t>(EcbRun(out, in, length, [key](const uint8_t *b, uint8_t *o) { EdeBlock(b, key, o); }));
}

int32_t Des3EcbDecrypt(uint8_t *out, const uint8_t *in, uint32_t length, const uint8_t key[16])
{
    return static_cast<int32_t>(EcbRun(out, in, length, [key](const uint8_t *b, uint8_t *o) { DedBlock(b, key, o); }));
}

int DesCbcMac(const uint8_t key[8], const uint8_t iv[8], const uint8_t *data, uint8_t mac[4], uint32_t length)
{
    uint8_t cv[8];
    CbcChain(key, iv, data, length, cv);
    std::memcpy(mac, cv, 4);
    // Only half of the chaining value is handed out; the other half must not stay on the stack.
    SecureWipe(cv, sizeof cv);
    return 1;
}

int RetailMac(const uint8_t key[16], const uint8_t iv[8], const uint8_t *data, uint8_t mac[4], uint32_t length)
{
    uint8_t cv[8];
    CbcChain(key, iv, data, length, cv);
    // The chain has already ended with an encryption under the first key half. These two steps
    // complete encrypt-decrypt-encrypt, so only the last block gets triple DES.
    SoftDesDecrypt(cv, key + 8, cv);
    SoftDes(cv, key, cv);
    std::memcpy(mac, cv, 4);
    SecureWipe(cv, sizeof cv);
    return 1;
}
