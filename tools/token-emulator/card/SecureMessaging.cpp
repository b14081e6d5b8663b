/*
 * Checks the MAC of protected commands and, in the encrypted modes, recovers the plain data. The
 * MAC is verified over the bytes as sent before anything is decrypted. CheckMac handles the short
 * form, and Cryptogram adds the block checks that Decrypt and DecryptDataFirst share; DecryptLong
 * repeats the work because its length field differs. The caller supplies key and challenge, and
 * the plain output is written only on success.
 */
#include "card/SecureMessaging.h"

#include <openssl/crypto.h>

namespace emucard {

StatusWord SecureMessaging::CheckMac(const Apdu& apdu, std::span<const uint8_t> key, const Challenge& challenge,
                                     SecureBytes& payload) const {
    if (apdu.extendedLc || apdu.hasLe || apdu.data.size() < kMacLength) {
        return sw::kWrongLength;
    }
    if (!challenge) {
        return sw::kSmDataWrong;
    }
    const size_t bodyLength = apdu.data.size() - kMacLength;
    // The length byte covers data and MAC together: 16 data bytes give L = 20.
    SecureBytes input{apdu.cla, apdu.ins, apdu.p1, apdu.p2, static_cast<uint8_t>(apdu.data.size())};
    input.insert(input.end(), apdu.data.begin(), apdu.data.begin() + static_cast<std::ptrdiff_t>(bodyLength));
    const auto mac = m_crypto.Mac(key, *challenge, input);
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how
    // much of a MAC matched.
    if (!mac || CRYPTO_memcmp(mac->data(), apdu.data.data() + bodyLength, kMacLength) != 0) {
        return sw::kSmDataWrong;
    }
    payload.assign(apdu.data.begin(), apdu.data.begin() + static_cast<std::ptrdiff_t>(bodyLength));
    return sw::kOk;
}

StatusWord SecureMessaging::Cryptogram(const Apdu& apdu, std::span<const uint8_t> key16, const Challenge& challenge,
                                       SecureBytes& cryptogram) const {
    if (key16.size() != 16) {
        return sw::kSmDataWrong;
    }
    const StatusWord macChecked = CheckMac(apdu, key16, challenge, cryptogram);
    if (!macChecked.IsOk()) {
        return macChecked;
    }
    // Reached only with a matching MAC. CheckMac accepts an empty payload, but a cryptogram needs
    // at least one whole block.
    return cryptogram.empty() || cryptogram.size() % 8 != 0 ? sw::kWrongLength : sw::kOk;
}

StatusWord SecureMessaging::Decrypt(const Apdu& apdu, std::span<const uint8_t> key16, const Challenge& challenge,
                                    SecureBytes& plain) const {
    SecureBytes cryptogram;
    if (const StatusWord checked = Cryptogram(apdu, key16, challenge, cryptogram); !checked.IsOk()) {
        return checked;
    }
    // ECB blocks decrypt independently, so the first one alone yields the length byte that tells
    // how many blocks to expect.
    const auto first = m_crypto.Des3Ecb(key16, std::span<const uint8_t>(cryptogram).first(8), false);
    if (!first) {
        return sw::kSmDataWrong;
    }
    const size_t lc = (*first)[0];
    // lc = 5 uses 6 bytes, so one padded block is covered and expected. lc = 7 fills its block
    // exactly: covered is 8 and expected is 16, with the extra block left undecrypted.
    const size_t covered = (lc + 1 + 7) / 8 * 8;
    const bool aligned = (lc + 1) % 8 == 0;
    // The host adds a plain zero block instead of padding when aligned.
    const size_t expected = aligned ? covered + 8 : covered;
    // This match also keeps first(covered) and the padding reads below inside the buffer.
    if (cryptogram.size() != expected) {
        return sw::kWrongLength;
    }
    const auto decrypted = m_crypto.Des3Ecb(key16, std::span<const uint8_t>(cryptogram).first(covered), false);
    if (!decrypted) {
        return sw::kSmDataWrong;
    }
    if (!aligned) {
        if ((*decrypted)[lc + 1] != 0x80) {
            return sw::kWrongData;
        }
        for (size_t i = lc + 2; i < covered; ++i) {
            if ((*decrypted)[i] != 0) {
                return sw::kWrongData;
            }
        }
    }
    plain.assign(decrypted->begin() + 1, decrypted->begin() + static_cast<std::ptrdiff_t>(lc + 1));
    return sw::kOk;
}

StatusWord SecureMessaging::DecryptDataFirst(const Apdu& apdu, std::span<const uint8_t> key16,
                                             const Challenge& challenge, SecureBytes& plain) const {
    SecureBytes cryptogram;
    if (const StatusWord checked = Cryptogram(apdu, key16, challenge, cryptogram); !checked.IsOk()) {
        return checked;
    }
    // The extra block is sent unencrypted, so it has to be recognised before decryption.
    // Cryptogram guarantees at least 8 bytes here.
    bool zeroTail = true;
    for (size_t i = cryptogram.size() - 8; i < cryptogram.size(); ++i) {
        zeroTail = zeroTail && cryptogram[i] == 0;
    }
    const size_t covered = zeroTail ? cryptogram.size() - 8 : cryptogram.size();
    if (covered == 0) {
        return sw::kWrongLength;
    }
    auto decrypted = m_crypto.Des3Ecb(key16, std::span<const uint8_t>(cryptogram).first(covered), false);
    if (!decrypted) {
        return sw::kSmDataWrong;
    }
    size_t end = decrypted->size();
    // Zeros are stripped back to the 80, which must lie in the last block. Five data bytes, one
    // more byte, 80 00: end goes from 8 to 7, then to 6 without the 80, and 5 bytes are returned.
    if (!zeroTail) {
        while (end > 0 && (*decrypted)[end - 1] == 0x00) {
            --end;
        }
        if (end == 0 || (*decrypted)[end - 1] != 0x80 || decrypted->size() - end >= 8) {
            return sw::kWrongData;
        }
        --end;
    }
    // The byte after the data (Le, or 00) is not data.
    if (end == 0) {
        return sw::kWrongData;
    }
    plain.assign(decrypted->begin(), decrypted->begin() + static_cast<std::ptrdiff_t>(end - 1));
    return sw::kOk;
}

StatusWord SecureMessaging::DecryptLong(const Apdu& apdu, std::span<const uint8_t> key16, const Challenge& challenge,
                                        SecureBytes& plain) const {
    if (!apdu.extendedLc || apdu.hasLe || apdu.data.size() < kMacLength + 8 ||
        (apdu.data.size() - kMacLength) % 8 != 0) {
        return sw::kWrongLength;
    }
    if (!challenge || key16.size() != 16) {
        return sw::kSmDataWrong;
    }
    const size_t covered = apdu.data.size() - kMacLength;
    // Here the MAC covers a three-byte length: 264 bytes of cryptogram and the MAC make 268, sent
    // as 00 01 0C.
    SecureBytes input{apdu.cla, apdu.ins, apdu.p1, apdu.p2, 0x00, static_cast<uint8_t>(apdu.data.size() >> 8),
                      static_cast<uint8_t>(apdu.data.size())};
    input.insert(input.end(), apdu.data.begin(), apdu.data.begin() + static_cast<std::ptrdiff_t>(covered));
    const auto mac = m_crypto.Mac(key16, *challenge, input);
    if (!mac || CRYPTO_memcmp(mac->data(), apdu.data.data() + covered, kMacLength) != 0) {
        return sw::kSmDataWrong;
    }
    const auto decrypted =
        m_crypto.Des3Ecb(key16, std::span<const uint8_t>(apdu.data).first(covered), false);
    if (!decrypted) {
        return sw::kSmDataWrong;
    }
    // The length inside must agree with the blocks and their padding.
    const size_t length = static_cast<size_t>((*decrypted)[0] << 8 | (*decrypted)[1]);
    // A length of 260 uses 262 bytes in 264, leaving 80 00 as padding; 262 fills the blocks and
    // has none. Requiring blocks to equal covered keeps the later reads in range.
    const size_t used = length + 2;
    const size_t blocks = (used + 7) / 8 * 8;
    if (length == 0 || blocks != covered) {
        return sw::kWrongLength;
    }
    if (used % 8 != 0) {
        if ((*decrypted)[used] != 0x80) {
            return sw::kWrongData;
        }
        for (size_t i = used + 1; i < covered; ++i) {
            if ((*decrypted)[i] != 0) {
                return sw::kWrongData;
            }
        }
    }
    plain.assign(decrypted->begin() + 2, decrypted->begin() + static_cast<std::ptrdiff_t>(used));
    return sw::kOk;
}

}  // namespace emucard
