// The banking token's pure pieces: the link cipher against an independent
// DES-ECB chaining from OpenSSL, the device-key blob, the 64-byte HID
// packets and the Bulk-Only wrappers.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <vector>

#include "drivers/banking/BankingLinkCipher.h"
#include "drivers/banking/BulkOnlyCodec.h"
#include "drivers/banking/DeviceKeyBlob.h"
#include "drivers/banking/HidPacketCodec.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace banking_link;

// Shared by the module's functions and the OpenSSL reference, whose results are compared byte for
// byte.
const uint8_t kKey[8] = {0x5A, 0x13, 0x57, 0x9B, 0xDF, 0x24, 0x68, 0xAC};

// Key-chained DES written from OpenSSL's DES-ECB, apart from the module's.
class OpenSslChain {
public:
    // Single DES is in OpenSSL's legacy provider, which is not loaded by default. A library
    // context of its own keeps the provider setup away from other users of OpenSSL in the process.
    OpenSslChain()
    {
        ctx_ = OSSL_LIB_CTX_new();
        legacy_ = OSSL_PROVIDER_load(ctx_, "legacy");
        default_ = OSSL_PROVIDER_load(ctx_, "default");
        cipher_ = EVP_CIPHER_fetch(ctx_, "DES-ECB", nullptr);
    }
    ~OpenSslChain()
    {
        // Released in reverse order of dependence: the cipher came from a provider, and the
        // providers belong to the context.
        EVP_CIPHER_free(cipher_);
        OSSL_PROVIDER_unload(legacy_);
        OSSL_PROVIDER_unload(default_);
        OSSL_LIB_CTX_free(ctx_);
    }
    // False when DES could not be fetched, for instance because the legacy provider is not
    // installed. Tests check this before they use Run.
    bool Ready() const { return cipher_ != nullptr; }

    // The first block is processed under kKey, each later one under the previous ciphertext block
    // XORed with kKey. Bytes after the last whole block of 8 are ignored, so callers pad first.
    Bytes Run(const Bytes &in, bool encrypt) const
    {
        Bytes out, key(kKey, kKey + 8);
        for (size_t at = 0; at + 8 <= in.size(); at += 8) {
            uint8_t block[16];
            int n = 0;
            EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
            EVP_CipherInit_ex2(c, cipher_, key.data(), nullptr, encrypt ? 1 : 0, nullptr);
            // With padding on, a decrypting update would hold back the block in case it was the
            // last, and nothing would be written here.
            EVP_CIPHER_CTX_set_padding(c, 0);
            EVP_CipherUpdate(c, block, &n, in.data() + at, 8);
            EVP_CIPHER_CTX_free(c);
            // The chain runs over ciphertext in both directions: that is the output when
            // encrypting and the input when decrypting.
            const uint8_t *cipher = encrypt ? block : in.data() + at;
            for (int i = 0; i < 8; ++i)
                key[i] = cipher[i] ^ kKey[i];
            out.insert(out.end(), block, block + 8);
        }
        return out;
    }

private:
    OSSL_LIB_CTX *ctx_ = nullptr;
    OSSL_PROVIDER *legacy_ = nullptr;
    OSSL_PROVIDER *default_ = nullptr;
    EVP_CIPHER *cipher_ = nullptr;
};

// Appends the marker 0x80 and fills with zeros: 7 bytes padded to 16 become the 7, one 0x80 and 8
// zeros. to must exceed the command's length, or resize would cut the marker off again.
Bytes Padded(Bytes command, size_t to)
{
    command.push_back(0x80);
    command.resize(to, 0);
    return command;
}

TEST(BankingLinkTest, CommandsArePaddedToWholeBlocksAndChained)
{
    OpenSslChain reference;
    ASSERT_TRUE(reference.Ready());
    // The marker takes a byte before rounding up to a multiple of 64: 63 + 1 fits in 64, but 64 +
    // 1 needs 128. Likewise 5 becomes 64 and 200 becomes 256.
    struct Case {
        size_t length, wire;
    } cases[] = {{63, 64}, {64, 128}, {5, 64}, {200, 256}};
    for (const Case &c : cases) {
        Bytes command(c.length);
        for (size_t i = 0; i < c.length; ++i)
            command[i] = static_cast<uint8_t>(i * 7 + 1);
        // Larger than needed, so the length checked is the one ChannelWrap reports and not the
        // buffer's size.
        Bytes wire(c.wire + 64);
        size_t length = 0;
        ASSERT_TRUE(ChannelWrap(command.data(), command.size(), kKey, wire.data(), wire.size(), &length));
        ASSERT_EQ(length, c.wire) << c.length;
        wire.resize(length);
        EXPECT_EQ(wire, reference.Run(Padded(command, c.wire), true)) << c.length;
    }
}

TEST(BankingLinkTest, EqualBlocksDifferAndTheHandshakeGoesClear)
{
    // Two equal blocks of 8 bytes. Under plain ECB their ciphertexts would match; here the second
    // has a key derived from the first ciphertext.
    Bytes command(16, 0x42);
    Bytes wire(64);
    size_t length = 0;
    ASSERT_TRUE(ChannelWrap(command.data(), command.size(), kKey, wire.data(), wire.size(), &length));
    EXPECT_NE(Bytes(wire.begin(), wire.begin() + 8), Bytes(wire.begin() + 8, wire.begin() + 16));

    // Passed with a key, yet it leaves as the same 5 bytes, without padding. It has to be readable
    // by a token that has no link key yet.
    const Bytes handshake = {0x00, 0x47, 0x47, 0x4B, 0x80};
    ASSERT_TRUE(ChannelWrap(handshake.data(), handshake.size(), kKey, wire.data(), wire.size(), &length));
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + static_cast<long>(length)), handshake);
    // Link off: as it is.
    ASSERT_TRUE(ChannelWrap(command.data(), command.size(), nullptr, wire.data(), wire.size(), &length));
    EXPECT_EQ(length, command.size());
    // Never past the buffer.
    EXPECT_FALSE(ChannelWrap(command.data(), command.size(), kKey, wire.data(), 63, &length));
}

TEST(BankingLinkTest, AnswersAreDecryptedAndStripped)
{
    OpenSslChain reference;
    ASSERT_TRUE(reference.Ready());
    uint8_t out[32];
    size_t length = 0;

    // An answer of two bytes is a bare status word. It is passed on as it is, although a key is
    // given.
    const Bytes status = {0x90, 0x00};
    ASSERT_EQ(ChannelUnwrap(status.data(), status.size(), kKey, out, sizeof out, &length), UnwrapResult::Ok);
    EXPECT_EQ(Bytes(out, out + length), status);

    const Bytes data = {1, 2, 3, 4, 5, 0x90, 0x00};
    const Bytes sealed = reference.Run(Padded(data, 16), true);
    ASSERT_EQ(ChannelUnwrap(sealed.data(), sealed.size(), kKey, out, sizeof out, &length), UnwrapResult::Ok);
    // The sealed 16 bytes come back as 7: trailing zeros and the 0x80 marker go, while the status
    // word's own 0x00 before the marker stays.
    EXPECT_EQ(Bytes(out, out + length), data);
    // The caller's capacity bounds the copy.
    EXPECT_EQ(ChannelUnwrap(sealed.data(), sealed.size(), kKey, out, data.size() - 1, &length),
              UnwrapResult::TooLong);

    // Correctly encrypted, but without a marker anywhere. In the next case the last byte that is
    // not zero is 0x81 instead of 0x80, which is refused in the same way.
    const Bytes zeros = reference.Run(Bytes(16, 0), true);
    EXPECT_EQ(ChannelUnwrap(zeros.data(), zeros.size(), kKey, out, sizeof out, &length), UnwrapResult::BadPadding);
    Bytes wrongMarker = Bytes(16, 0);
    wrongMarker[10] = 0x81;
    const Bytes bad = reference.Run(wrongMarker, true);
    EXPECT_EQ(ChannelUnwrap(bad.data(), bad.size(), kKey, out, sizeof out, &length), UnwrapResult::BadPadding);
}

// Builds a key blob: 0x00, the exponent's length, the exponent, four bytes for the modulus length,
// the modulus. Blob(3, 128) has 2 + 3 + 4 + 128 = 137 bytes. cut drops bytes from the end while
// the announced lengths stay.
Bytes Blob(size_t e, size_t m, size_t cut = 0)
{
    Bytes blob = {0x00, static_cast<uint8_t>(e)};
    Bytes exponent = {0x01, 0x00, 0x01};
    exponent.resize(e, 0);
    blob.insert(blob.end(), exponent.begin(), exponent.end());
    // The lengths are big-endian, 128 being 00 00 00 80, while both numbers are stored least
    // significant byte first.
    blob.insert(blob.end(), {0x00, 0x00, static_cast<uint8_t>(m >> 8), static_cast<uint8_t>(m)});
    // An odd modulus with its top bit set, least significant byte first.
    Bytes modulus(m, 0x5B);
    modulus.front() = 0xC3;
    modulus.back() = 0xD1;
    blob.insert(blob.end(), modulus.begin(), modulus.end());
    blob.resize(blob.size() - cut);
    return blob;
}

TEST(BankingLinkTest, DeviceKeyBlobsAreBoundedByWhatTheyAnnounce)
{
    // A cut of 1 leaves the modulus a byte short of its 128. A cut of 130 leaves 7 bytes, ending
    // in the middle of the length field. The hand-made blob announces 9 exponent bytes and holds
    // 2.
    struct Case {
        const char *name;
        Bytes blob;
        bool good;
    } cases[] = {
        {"good", Blob(3, 128), true},
        {"empty", {}, false},
        {"exponent past the end", Bytes{0x00, 0x09, 0x01, 0x00}, false},
        {"modulus past the end", Blob(3, 128, 1), false},
        {"length bytes missing", Blob(3, 128, 130), false},
    };
    for (const Case &c : cases) {
        mbedtls_rsa_context rsa;
        mbedtls_rsa_init(&rsa, MBEDTLS_RSA_PKCS_V15, 0);
        EXPECT_EQ(ParseDeviceKeyBlob(c.blob.data(), c.blob.size(), &rsa), c.good) << c.name;
        if (c.good) {
            EXPECT_EQ(mbedtls_rsa_get_len(&rsa), 128u);
        }
        // Freed in the refused cases as well, since the context was set up before parsing.
        mbedtls_rsa_free(&rsa);
    }
}

TEST(HidPacketCodecTest, MessagesGoOutIn58BytePieces)
{
    Bytes message(64);
    for (size_t i = 0; i < message.size(); ++i)
        message[i] = static_cast<uint8_t>(i + 1);
    uint8_t packet[64];
    EXPECT_EQ(HidPacketCodec::BuildPacket(message.data(), 58, 0, packet), 58u);
    // The header is three big-endian 16-bit numbers: the total length, the offset of this piece
    // and its size, here 58, 0 and 58.
    EXPECT_EQ(Bytes(packet, packet + 6), (Bytes{0x00, 0x3A, 0x00, 0x00, 0x00, 0x3A}));

    EXPECT_EQ(HidPacketCodec::BuildPacket(message.data(), 59, 58, packet), 1u);
    EXPECT_EQ(Bytes(packet, packet + 7), (Bytes{0x00, 0x3B, 0x00, 0x3A, 0x00, 0x01, 59}));
    // The packet buffer still held the 58 bytes of the previous call, so these zeros show that
    // BuildPacket clears what it does not fill.
    EXPECT_EQ(Bytes(packet + 7, packet + 64), Bytes(57, 0));

    EXPECT_EQ(HidPacketCodec::BuildPacket(message.data(), 64, 0, packet), 58u);
    EXPECT_EQ(HidPacketCodec::BuildPacket(message.data(), 64, 58, packet), 6u);
}

// An answer packet with the given header over filler bytes.
Bytes AnswerPacket(size_t total, size_t offset, size_t chunk)
{
    // AnswerPacket(120, 58, 58) starts 00 78 00 3A 00 3A and has 0xEE in the other 58 bytes,
    // whatever chunk size it claims.
    Bytes p(64, 0xEE);
    p[0] = static_cast<uint8_t>(total >> 8), p[1] = static_cast<uint8_t>(total);
    p[2] = static_cast<uint8_t>(offset >> 8), p[3] = static_cast<uint8_t>(offset);
    p[4] = static_cast<uint8_t>(chunk >> 8), p[5] = static_cast<uint8_t>(chunk);
    return p;
}

TEST(HidPacketCodecTest, AnswerPacketsAreBounded)
{
    Bytes buffer(HidPacketCodec::kMessageBuffer);
    using Step = HidAnswerAssembler::Step;
    {
        HidAnswerAssembler a(buffer.data(), buffer.size());
        // A packet of zeros means that the token has no answer yet. It does not disturb the
        // assembly that follows.
        EXPECT_EQ(a.Accept(Bytes(64, 0).data(), 64), Step::NotReady);
        EXPECT_EQ(a.Accept(AnswerPacket(70, 0, 58).data(), 64), Step::Piece);
        EXPECT_EQ(a.Accept(AnswerPacket(70, 58, 12).data(), 64), Step::Complete);
        EXPECT_EQ(a.Total(), 70u);
    }
    // Each packet breaks one bound: 59 is over the 58 a packet can hold, 0x1040 + 10 passes
    // 0x1046, and 10 + 11 passes a total of 20. The last two give fewer bytes than a full packet,
    // 4 being less than even the header of 6.
    struct Case {
        const char *name;
        Bytes p;
        size_t size;
    } broken[] = {
        {"chunk 59", AnswerPacket(100, 0, 59), 64},
        {"past the buffer", AnswerPacket(0x1046, 0x1040, 10), 64},
        {"total past the buffer", AnswerPacket(0x1047, 0, 58), 64},
        {"past the total", AnswerPacket(20, 10, 11), 64},
        {"short read", AnswerPacket(20, 0, 20), 20},
        {"no header", AnswerPacket(20, 0, 20), 4},
    };
    for (const Case &c : broken) {
        HidAnswerAssembler a(buffer.data(), buffer.size());
        EXPECT_EQ(a.Accept(c.p.data(), c.size), Step::Broken) << c.name;
    }
}

// A token that repeats, skips or re-sizes packets must not have its answer
// taken with holes in it, nor keep the driver reading for ever.
TEST(HidPacketCodecTest, AnswerPacketsFollowOneAnother)
{
    Bytes buffer(HidPacketCodec::kMessageBuffer);
    using Step = HidAnswerAssembler::Step;
    // A piece must start where the last one ended and keep the first one's total. After 58 of 120
    // bytes, offset 58 is the one accepted, so 0 and 116 are refused, and so is a total of 200. An
    // empty chunk is refused because it would add nothing and could go on without end.
    struct Case {
        const char *name;
        std::vector<Bytes> before; // accepted as pieces
        Bytes last;                // refused
    } cases[] = {
        {"the first packet repeated", {AnswerPacket(120, 0, 58)}, AnswerPacket(120, 0, 58)},
        {"a packet skipped", {AnswerPacket(120, 0, 58)}, AnswerPacket(120, 116, 4)},
        {"the last packet first", {}, AnswerPacket(120, 116, 4)},
        {"another total", {AnswerPacket(120, 0, 58)}, AnswerPacket(200, 58, 58)},
        {"an empty chunk", {}, AnswerPacket(120, 0, 0)},
        {"an empty chunk later", {AnswerPacket(120, 0, 58)}, AnswerPacket(120, 58, 0)},
    };
    for (const Case &c : cases) {
        HidAnswerAssembler a(buffer.data(), buffer.size());
        for (const Bytes &p : c.before)
            ASSERT_EQ(a.Accept(p.data(), p.size()), Step::Piece) << c.name;
        EXPECT_EQ(a.Accept(c.last.data(), c.last.size()), Step::Broken) << c.name;
    }
    // In order, a not-ready packet between pieces changes nothing.
    HidAnswerAssembler a(buffer.data(), buffer.size());
    EXPECT_EQ(a.Accept(AnswerPacket(120, 0, 58).data(), 64), Step::Piece);
    EXPECT_EQ(a.Accept(Bytes(64, 0).data(), 64), Step::NotReady);
    EXPECT_EQ(a.Accept(AnswerPacket(120, 58, 58).data(), 64), Step::Piece);
    // 58 + 58 + 4 = 120: the assembler reports completion when the pieces reach the announced
    // total.
    EXPECT_EQ(a.Accept(AnswerPacket(120, 116, 4).data(), 64), Step::Complete);
    EXPECT_EQ(a.Total(), 120u);
}

TEST(BulkOnlyCodecTest, WrappersCarryTheVendorCommand)
{
    uint8_t cbw[31];
    BulkOnlyCodec::BuildCbw(0x1046, BulkOnlyCodec::kFlagsIn, cbw);
    // Numbers are little-endian: the length 0x1046 is sent as 46 10 00 00. Byte 12 holds the
    // direction, 0x80 for data from the token, and byte 14 the length of the command block that
    // starts at byte 15.
    const Bytes expected = {'U',  'S', 'B', 'C', 0x44, 0x33, 0x22, 0x11, 0x46, 0x10, 0x00, 0x00, 0x80, 0x00, 0x0A, 0xFF,
                            'K',  'E', 'L', 'V', 'O',  0x00, 0x00, 0x00, 0x55, 0,    0,    0,    0,    0,    0};
    EXPECT_EQ(Bytes(cbw, cbw + 31), expected);

    const Bytes good = {'U', 'S', 'B', 'S', 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0, 0};
    EXPECT_TRUE(BulkOnlyCodec::IsGoodCsw(good.data(), good.size()));
    EXPECT_FALSE(BulkOnlyCodec::IsGoodCsw(good.data(), 12));
    Bytes failed = good;
    failed[12] = 1;
    EXPECT_FALSE(BulkOnlyCodec::IsGoodCsw(failed.data(), failed.size()));
    BulkOnlyCodec::Csw csw;
    // Parsing and judging are apart: a failed status is still a readable wrapper, so ParseCsw
    // accepts what IsGoodCsw turns down.
    ASSERT_TRUE(BulkOnlyCodec::ParseCsw(failed.data(), failed.size(), &csw));
    EXPECT_TRUE(csw.signatureOk);
    EXPECT_EQ(csw.status, 1);
    Bytes residue = good;
    // Bytes 8 to 11 count the data that was not transferred. With 4 left over, the wrapper is not
    // good even though its status is 0.
    residue[8] = 4;
    EXPECT_FALSE(BulkOnlyCodec::IsGoodCsw(residue.data(), residue.size()));
}

} // namespace
