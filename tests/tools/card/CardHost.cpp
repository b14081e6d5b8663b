/*
 * Plays the host towards the emulated card: it turns hex text into commands, takes answers apart
 * and builds the protected command forms. A protected send encrypts its data if the form asks for
 * it, fetches an 8-byte challenge, runs the MAC over header, length and data with that challenge
 * as starting value, and appends the first four MAC bytes. The challenge must be fetched right
 * before its command, because a MAC check uses it up. Initialise chains such sends to erase the
 * card and build its files, keys and PINs.
 */
#include "CardHost.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace cardtest {

// Spaces may stand between byte pairs but not inside one, and a single digit left at the end is
// dropped. std::stoi throws if a pair does not start with a number.
Bytes Hex(const char* text) {
    Bytes out;
    for (const char* p = text; p[0] != 0 && p[1] != 0;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

// An answer too short to hold a status gives 0, which equals none of the status words the tests
// expect.
uint16_t Sw(const Bytes& answer) {
    if (answer.size() < 2) {
        return 0;
    }
    return static_cast<uint16_t>(answer[answer.size() - 2] << 8 | answer.back());
}

Bytes Data(const Bytes& answer) { return answer.size() < 2 ? Bytes{} : Bytes(answer.begin(), answer.end() - 2); }

// With both key halves equal, the middle decryption undoes the first encryption and one plain DES
// pass remains. The key must be exactly eight bytes, as the two copies fill a 16-byte array.
Bytes HostDes(std::span<const uint8_t> key8, std::span<const uint8_t> block, bool encrypt) {
    uint8_t key[16];
    std::copy(key8.begin(), key8.end(), key);
    std::copy(key8.begin(), key8.end(), key + 8);
    Bytes out(block.size() + 8);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    int tail = 0;
    EVP_CipherInit_ex(ctx, EVP_des_ede_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0);
    // Without this OpenSSL would add a padding block of its own when encrypting, and the 8-byte
    // chain in HostMac would come back as 16 bytes. With it off, the input must be whole blocks.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &n, block.data(), static_cast<int>(block.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n, &tail);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

Bytes HostMac(std::span<const uint8_t> key, std::span<const uint8_t> iv, std::span<const uint8_t> data) {
    Bytes padded(data.begin(), data.end());
    // The 80 mark is added even to data that already fills its blocks: 29 bytes grow to 32, and 24
    // bytes grow to 32 as well.
    padded.push_back(0x80);
    while (padded.size() % 8 != 0) {
        padded.push_back(0);
    }
    Bytes chain(iv.begin(), iv.end());
    for (size_t pos = 0; pos < padded.size(); pos += 8) {
        for (size_t i = 0; i < 8; ++i) {
            chain[i] ^= padded[pos + i];
        }
        chain = HostDes(key.first(8), chain, true);
    }
    // A 16-byte key adds the final step of the retail MAC: decrypt with the second half, then
    // encrypt with the first. An 8-byte key ends with the plain chain.
    if (key.size() == 16) {
        chain = HostDes(key.first(8), HostDes(key.subspan(8, 8), chain, false), true);
    }
    return chain;
}

Bytes CardHost::Challenge() {
    const Bytes answer = Send(Hex("0084000008"));
    EXPECT_EQ(Sw(answer), 0x9000);
    return Data(answer);
}

// Sends nothing, so a test can pair a command with a stale or made-up challenge. The length byte
// counts the four MAC bytes and is itself under the MAC: four data bytes give 08. Data must stay
// within 251 bytes for it to fit.
Bytes CardHost::BuildMac(const Bytes& header4, const Bytes& data, std::span<const uint8_t> key,
                         std::span<const uint8_t> challenge) const {
    Bytes apdu = header4;
    apdu.push_back(static_cast<uint8_t>(data.size() + 4));
    apdu.insert(apdu.end(), data.begin(), data.end());
    const Bytes mac = HostMac(key, challenge, apdu);
    apdu.insert(apdu.end(), mac.begin(), mac.begin() + 4);
    return apdu;
}

Bytes CardHost::SendMac(const Bytes& header4, const Bytes& data, std::span<const uint8_t> key) {
    const Bytes challenge = Challenge();
    return Send(BuildMac(header4, data, key, challenge));
}

namespace {

// 3DES-ECB (EDE: E_K1 D_K2 E_K1) of the block, padded 80 00.. unless it
// fills whole blocks.
Bytes HostDes3(std::span<const uint8_t> key16, Bytes block) {
    if (block.size() % 8 != 0) {
        block.push_back(0x80);
        while (block.size() % 8 != 0) {
            block.push_back(0);
        }
    }
    Bytes crypt;
    for (size_t pos = 0; pos < block.size(); pos += 8) {
        const auto piece = std::span<const uint8_t>(block).subspan(pos, 8);
        const Bytes e = HostDes(key16.first(8),
                                HostDes(key16.subspan(8, 8), HostDes(key16.first(8), piece, true), false), true);
        crypt.insert(crypt.end(), e.begin(), e.end());
    }
    return crypt;
}

}  // namespace

Bytes CardHost::SendEncryptedLong(const Bytes& header4, const Bytes& data, std::span<const uint8_t> key16) {
    // The length goes in front, high byte first, and is encrypted with the data: 300 bytes start
    // with 01 2C.
    Bytes block{static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())};
    block.insert(block.end(), data.begin(), data.end());
    const Bytes crypt = HostDes3(key16, block);
    const size_t lengthField = crypt.size() + 4;
    Bytes apdu = header4;
    // The outer length also counts the MAC: 300 bytes become 304 encrypted ones, 308 in all, sent
    // as 00 01 34.
    apdu.insert(apdu.end(), {0x00, static_cast<uint8_t>(lengthField >> 8), static_cast<uint8_t>(lengthField)});
    apdu.insert(apdu.end(), crypt.begin(), crypt.end());
    const Bytes mac = HostMac(key16, Challenge(), apdu);
    apdu.insert(apdu.end(), mac.begin(), mac.begin() + 4);
    return Send(apdu);
}

Bytes CardHost::SendEncrypted(const Bytes& header4, const Bytes& data, std::span<const uint8_t> key16) {
    Bytes block{static_cast<uint8_t>(data.size())};
    block.insert(block.end(), data.begin(), data.end());
    const bool aligned = block.size() % 8 == 0;
    Bytes crypt = HostDes3(key16, block);
    // HostDes3 adds no padding to whole blocks, so eight unencrypted zero bytes follow instead.
    // They count in the length and the MAC: a 39-byte record gives 40 + 8 + 4 = 52.
    if (aligned) {
        crypt.insert(crypt.end(), 8, 0);
    }
    const Bytes challenge = Challenge();
    return Send(BuildMac(header4, crypt, key16, challenge));
}

void CardHost::Initialise(uint8_t userTries, const Bytes& userDigest, uint8_t soTries, const Bytes& soDigest,
                          uint16_t publicSize, uint16_t privateSize) {
    const auto& keys = m_card.Personality().keys;
    const Bytes transport(keys.transportKey.begin(), keys.transportKey.end());
    const Bytes sm(keys.smKey.begin(), keys.smKey.end());
    Bytes name(16, 0);
    const char* app = "CORVALENT-QXPK";
    std::copy(app, app + 14, name.begin());
    Bytes pse(16, 0);
    const char* pseName = "1PAY.SYS.DDF01";
    std::copy(pseName, pseName + 14, pse.begin());
    // ASSERT_EQ returns from this lambda alone, so a failed step is recorded and the later steps
    // still run.
    auto expectOk = [](const Bytes& answer) { ASSERT_EQ(Sw(answer), 0x9000); };

    // The erase comes first because the card refuses to create an MF that already exists.
    expectOk(SendMac(Hex("84EE0000"), Hex("3F00"), keys.macKey));
    expectOk(SendMac(Hex("84EC0200"), Hex("03800000"), keys.macKey));
    Bytes mf = Hex("3F00041000 50C0C010");
    mf.insert(mf.end(), pse.begin(), pse.end());
    // The MF record carries the transport key, and the creates after it are signed with that key
    // instead of the MAC key.
    mf.insert(mf.end(), transport.begin(), transport.end());
    expectOk(SendMac(Hex("84E00000"), mf, keys.macKey));
    expectOk(SendMac(Hex("84E00200"), Hex("2F01000F008000C0C010101010101010100000"), transport));
    Bytes df = Hex("20010601 04 1E C0C010");
    df.insert(df.end(), name.begin(), name.end());
    df.insert(df.end(), transport.begin(), transport.end());
    expectOk(SendMac(Hex("84E00100"), df, transport));
    expectOk(SendMac(Hex("84E00200"), Hex("FFFD09BD1580001010101010101010101010 0000"), transport));
    Bytes smRecord = Hex("0010031010C0010000");
    smRecord.insert(smRecord.end(), sm.begin(), sm.end());
    expectOk(SendMac(Hex("84F00000"), smRecord, transport));
    Bytes user = Hex("0010 8B10 0438 01");
    // Puts the same number in both digits of the counter byte, so 3 gives 0x33. More than 15 tries
    // would overflow the byte.
    user.push_back(static_cast<uint8_t>(userTries * 0x11));
    user.push_back(0);
    user.insert(user.end(), userDigest.begin(), userDigest.end());
    expectOk(SendMac(Hex("84F00000"), user, transport));
    Bytes so = Hex("0010 8B10 08C0 01");
    so.push_back(static_cast<uint8_t>(soTries * 0x11));
    so.push_back(0);
    so.insert(so.end(), soDigest.begin(), soDigest.end());
    expectOk(SendMac(Hex("84F00001"), so, transport));
    expectOk(SendMac(Hex("84E00200"), Hex("A00101DA000000101010101010101010100000"), transport));
    // A002 takes publicSize and A003 takes privateSize, high byte first, while A001 has a fixed
    // size of 0x01DA.
    Bytes a002 = Hex("A002");
    a002.push_back(static_cast<uint8_t>(publicSize >> 8));
    a002.push_back(static_cast<uint8_t>(publicSize));
    Bytes tail = Hex("000000101010101010101010100000");
    a002.insert(a002.end(), tail.begin(), tail.end());
    expectOk(SendMac(Hex("84E00200"), a002, transport));
    Bytes a003 = Hex("A003");
    a003.push_back(static_cast<uint8_t>(privateSize >> 8));
    a003.push_back(static_cast<uint8_t>(privateSize));
    Bytes tail3 = Hex("000000343410101010101010100000");
    a003.insert(a003.end(), tail3.begin(), tail3.end());
    expectOk(SendMac(Hex("84E00200"), a003, transport));
}

}  // namespace cardtest
