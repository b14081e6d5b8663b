// The DER and padding readers of the key import: whatever they accept must
// point inside the input.
#include <cstdlib>
#include <vector>

#include "p11/UnwrapBody.h"
#include "objects/Pkcs1Padding.h"
#include "objects/Pkcs5Padding.h"
#include "objects/RsaPrivateKeyDer.h"
#include "objects/Tlv.h"
#include "objects/WrappedKeyDer.h"

namespace {

// A half-open range over the fuzz input: begin is its first byte and end lies one past the last.
struct Bounds {
    const uint8_t *begin;
    const uint8_t *end;

    void Inside(const uint8_t *value, uint32_t length) const
    {
        // An empty value passes whatever its pointer, since an absent part may be null. The
        // pointer is compared with both ends before the subtraction, so end - value cannot be
        // negative. Comparing the remaining bytes with length avoids value + length, which could
        // overflow.
        if (length && (value < begin || value > end || static_cast<size_t>(end - value) < length))
            std::abort();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The limit of 1 MiB keeps the casts of size to int32_t and uint32_t below free of loss.
    if (size > 0x100000)
        return 0;
    const Bounds input{data, data + size};
    const int32_t length = static_cast<int32_t>(size);

    const uint8_t *value = nullptr;
    uint32_t valueLength = 0;
    int got = ParseTlvHeader(data, length, nullptr, nullptr, nullptr, &value, &valueLength);
    if (got >= 0) {
        // An accepted header must report the same value length twice, as its result and through
        // the pointer.
        if (static_cast<uint32_t>(got) != valueLength)
            std::abort();
        input.Inside(value, valueLength);
    }

    // Zeroed first, so that a component the parser leaves unset counts as empty in the bounds
    // check.
    RsaKeyComponents key{};
    if (ParseRsaPrivateKeyDer(data, static_cast<uint32_t>(size), &key)) {
        for (const DerComponent *c : {&key.n, &key.e, &key.d, &key.p, &key.q, &key.dP, &key.dQ, &key.qInv})
            input.Inside(c->value, c->length);
    }

    EnvelopeRecord envelope{};
    if (ParseWrappedKeyDer(data, static_cast<uint32_t>(size), &envelope)) {
        input.Inside(envelope.version.value, envelope.version.length);
        input.Inside(envelope.keyAlgorithm.value, envelope.keyAlgorithm.length);
        input.Inside(envelope.contentAlgorithm.value, envelope.contentAlgorithm.length);
        input.Inside(envelope.encryptedKey.value, envelope.encryptedKey.length);
        input.Inside(envelope.encryptedContent.value, envelope.encryptedContent.length);
        if (envelope.encryptedKey.length != kEnvelopeEncryptedKeyLength)
            std::abort();
    }

    // The key import's checks over them: an accepted envelope points inside
    // the input with whole 3DES blocks; the input as a decrypted key.
    RsaEnvelopeParts parts;
    if (ReadRsaEnvelope(data, size, &parts) == CKR_OK) {
        input.Inside(parts.encryptedKey, kEnvelopeEncryptedKeyLength);
        input.Inside(parts.encryptedContent, static_cast<uint32_t>(parts.contentLength));
        if (parts.contentLength % 8 != 0)
            std::abort();
    }
    RsaKeyParts keyParts;
    (void)ReadRsaKeyParts(SecureBuffer(data, size), &keyParts);
    // The check has to come first: Sm2EnvelopeC3First gets no length, so an accepted envelope is
    // what bounds its reads.
    if (CheckSm2Envelope(data, size) == CKR_OK) {
        uint8_t arranged[kSm2CiphertextBytes];
        Sm2EnvelopeC3First(data, arranged);
    }

    // The input as an RSA block without its leading zero byte.
    std::vector<uint8_t> out(size + 1);
    // The block length passed is length + 1, which counts the missing zero byte, while the output
    // capacity is length.
    for (int type = 1; type <= 2; ++type) {
        int n = type == 1 ? Pkcs1UnpadType1(out.data(), length, data, size, length + 1)
                          : Pkcs1UnpadType2(out.data(), length, data, size, length + 1);
        // Type byte, at least eight padding bytes and a zero separator take 10 bytes of the input.
        // For a 128-byte block the input has 127, so at most 117 may come out.
        if (n >= 0 && n > length - 10)
            std::abort();
    }

    uint64_t unpadded = 0;
    for (uint32_t block : {8u, 16u}) {
        // Padding is 1 to block bytes long: 16 bytes with a block of 8 may leave 8 to 15. Testing
        // unpadded >= size first keeps the subtraction from wrapping.
        if (CheckPkcs5Padding(data, block, size, &unpadded) && (unpadded >= size || size - unpadded > block))
            std::abort();
    }
    return 0;
}
