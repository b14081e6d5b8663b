// What a banking token sends back, as the drivers read it: HID answer
// packets, status wrappers, link-encrypted answers, the device-key blob,
// RSA public-key answers and the transaction documents.
// Nothing may be read or written outside the buffers, and whatever is
// accepted must fit the capacity it was given.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <mbedtls/rsa.h>

#include "drivers/banking/BankingLinkCipher.h"
#include "drivers/banking/BulkOnlyCodec.h"
#include "drivers/banking/DeviceKeyBlob.h"
#include "drivers/banking/HidPacketCodec.h"
#include "drivers/TokenKeyAnswers.h"
#include "drivers/banking/TransactionDocument.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 0x4000)
        return 0;
    const uint8_t mode = data[0] % 6;
    const uint8_t *in = data + 1;
    const size_t length = size - 1;

    switch (mode) {
    case 0: {
        // A stream of packets of the sizes a read may return.
        std::vector<uint8_t> buffer(HidPacketCodec::kMessageBuffer);
        HidAnswerAssembler assembler(buffer.data(), buffer.size());
        for (size_t at = 0; at < length;) {
            const size_t piece = std::min<size_t>(HidPacketCodec::kPacketSize, length - at);
            std::vector<uint8_t> packet(in + at, in + at + piece);
            const auto step = assembler.Accept(packet.data(), packet.size());
            at += piece;
            if (step == HidAnswerAssembler::Step::Broken)
                break;
            if (step == HidAnswerAssembler::Step::Complete) {
                if (assembler.Total() > buffer.size())
                    std::abort();
                break;
            }
        }
        break;
    }
    case 1: {
        BulkOnlyCodec::Csw csw;
        std::vector<uint8_t> copy(in, in + length);
        BulkOnlyCodec::ParseCsw(copy.data(), copy.size(), &csw);
        BulkOnlyCodec::IsGoodCsw(copy.data(), copy.size());
        break;
    }
    case 2: {
        if (length < banking_link::kKeyLength + 1)
            return 0;
        const uint8_t *key = in;
        const size_t capacity = in[banking_link::kKeyLength];
        std::vector<uint8_t> received(in + banking_link::kKeyLength + 1, in + length);
        std::vector<uint8_t> out(capacity);
        size_t plain = 0;
        if (banking_link::ChannelUnwrap(received.data(), received.size(), key, out.data(), out.size(), &plain) ==
                banking_link::UnwrapResult::Ok &&
            plain > capacity)
            std::abort();
        break;
    }
    case 4: {
        // Two capacity bytes, then the 80 E6 answer.
        if (length < 2)
            return 0;
        uint64_t modulusLength = in[0] * 2u, exponentLength = in[1] % 8u;
        std::vector<uint8_t> answer(in + 2, in + length);
        // One byte more, so that an empty buffer is not a null one (a query).
        std::vector<uint8_t> modulus(modulusLength + 1), exponent(exponentLength + 1);
        const uint64_t modulusCapacity = modulusLength, exponentCapacity = exponentLength;
        if (DeliverRsaPublicAnswer(answer.data(), answer.size(), modulus.data(), &modulusLength, exponent.data(),
                                   &exponentLength) == CKR_OK &&
            (modulusLength > modulusCapacity || exponentLength > exponentCapacity))
            std::abort();
        break;
    }
    case 5: {
        // Not zero-terminated: the parsers stop at the length.
        std::vector<char> document(in, in + length);
        std::string keys, values;
        ParseDisplayDocument(0x10002, document.data(), document.size());
        ParseFileDocument(document.data(), document.size(), &keys, &values);
        break;
    }
    default: {
        std::vector<uint8_t> blob(in, in + length);
        mbedtls_rsa_context rsa;
        mbedtls_rsa_init(&rsa, MBEDTLS_RSA_PKCS_V15, 0);
        ParseDeviceKeyBlob(blob.data(), blob.size(), &rsa);
        mbedtls_rsa_free(&rsa);
        break;
    }
    }
    return 0;
}
