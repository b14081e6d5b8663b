/*
 * Turns a command into wire bytes inside the caller's buffer. SerializeApdu checks the arguments,
 * wipes the buffer, writes the four header bytes and hands over to one serialiser per mode. The
 * protected modes lay out the plain command first, encrypt it in place where the mode asks for it,
 * then write the final length and add the MAC behind everything it covers. That order matters,
 * because the length field is input to the cipher in most forms and to the MAC in each of them.
 */
#include "drivers/ApduSerializer.h"

#include <algorithm>
#include <cstring>

#include "core/SecureBuffer.h"
#include "drivers/DesModes.h"

namespace {

constexpr uint64_t kHeaderLength = 4;
constexpr uint64_t kMacLength = 4;

// Copies the command's data (none when it was built without a pointer).
void PlaceData(const CApduCommand &command, uint8_t *at)
{
    // A command built with an Lc but no pointer has empty Data; its Lc bytes then go out as the
    // zeros left by SerializeApdu's wipe.
    const size_t n = std::min<size_t>(command.Data.size(), static_cast<size_t>(command.Lc));
    if (n)
        std::memcpy(at, command.Data.data(), n);
}

void WriteMac(const uint8_t *key, uint8_t keyLength, const uint8_t challenge[8], const uint8_t *data,
              uint64_t macInputLength, uint8_t *macOut)
{
    // SerializeApdu lets only 8 and 16 through as key lengths, so the else branch means a 16-byte
    // key.
    if (keyLength == 8)
        DesCbcMac(key, challenge, data, macOut, static_cast<uint32_t>(macInputLength));
    else
        RetailMac(key, challenge, data, macOut, static_cast<uint32_t>(macInputLength));
}

CK_RV SerializePlain(const CApduCommand &command, uint8_t *out, uint64_t capacity, uint64_t *length)
{
    // A length takes no byte when 0, one up to 0xFF and three above that: Lc = 0x100 goes out as
    // 00 01 00, and without Le the total is 4 + 3 + 256 = 263.
    const uint64_t lcField = command.Lc == 0 ? 0 : (command.Lc <= 0xFF ? 1 : 3);
    const uint64_t leField = command.Le == 0 ? 0 : (command.Le <= 0xFF ? 1 : 3);
    uint64_t total = kHeaderLength + lcField + command.Lc + leField;
    if (command.Lc == 0 && command.Le == 0)
        total = kHeaderLength + 1; // bare header: CLA INS P1 P2 00
    // The sum above may wrap for a huge Lc or Le, but the first two tests reject those values
    // before total counts.
    if (command.Lc > 0xFFFFFF || command.Le > 0xFFFFFF || total > capacity)
        return CKR_ARGUMENTS_BAD;

    uint64_t pos = kHeaderLength;
    if (lcField == 1) {
        out[pos++] = static_cast<uint8_t>(command.Lc);
    } else if (lcField == 3) {
        out[pos++] = static_cast<uint8_t>(command.Lc >> 16);
        out[pos++] = static_cast<uint8_t>(command.Lc >> 8);
        out[pos++] = static_cast<uint8_t>(command.Lc);
    }
    PlaceData(command, out + pos);
    // Advances by Lc and not by the bytes copied, so Le lands in its place even when the data were
    // missing.
    pos += command.Lc;
    if (leField == 1) {
        out[pos++] = static_cast<uint8_t>(command.Le);
    } else if (leField == 3) {
        out[pos++] = static_cast<uint8_t>(command.Le >> 16);
        out[pos++] = static_cast<uint8_t>(command.Le >> 8);
        out[pos++] = static_cast<uint8_t>(command.Le);
    }
    *length = total;
    return CKR_OK;
}

// Modes 1 and 2 start alike: one length byte (Lc, or Le when there are no
// data), the data, and Le after them (later covered by the MAC).
CK_RV PlaceShortForm(const CApduCommand &command, uint8_t *out, uint64_t capacity, uint64_t reserve)
{
    const uint64_t lengthByte = command.Lc > 0 ? command.Lc : command.Le;
    // reserve is the room the caller needs after the data: four bytes for a MAC, or one for Le. Lc
    // is at most 0xFF once the first test has passed, so the sum cannot wrap.
    if (lengthByte > 0xFF || kHeaderLength + 1 + command.Lc + reserve > capacity)
        return CKR_ARGUMENTS_BAD;
    out[4] = static_cast<uint8_t>(lengthByte);
    PlaceData(command, out + 5);
    if (command.Lc > 0 && command.Le > 0)
        out[5 + command.Lc] = static_cast<uint8_t>(command.Le);
    return CKR_OK;
}

CK_RV SerializeMac(const CApduCommand &command, uint8_t *out, uint64_t capacity, uint64_t *length,
                   const uint8_t *key, uint8_t keyLength, const uint8_t challenge[8])
{
    const uint64_t lengthByte = (command.Lc > 0 ? command.Lc : command.Le) + kMacLength;
    if (lengthByte > 0xFF)
        return CKR_ARGUMENTS_BAD;
    // With Lc = 8 the length byte is 12 and the total 17: the MAC covers the first 13 bytes and
    // fills out[13] to out[16], over any Le placed there.
    const uint64_t total = lengthByte + 5;
    if (CK_RV rv = PlaceShortForm(command, out, capacity, kMacLength); rv != CKR_OK)
        return rv;
    // PlaceShortForm counted only Lc; when the length comes from Le the total is larger, so it is
    // tested here.
    if (total > capacity)
        return CKR_ARGUMENTS_BAD;
    // Replaces the plain length before the MAC is computed, since the MAC covers this byte.
    out[4] = static_cast<uint8_t>(lengthByte);
    WriteMac(key, keyLength, challenge, out, lengthByte + 1, out + lengthByte + 1);
    *length = total;
    return CKR_OK;
}

CK_RV SerializeEncrypted(DriverFamily family, const CApduCommand &command, uint8_t *out, uint64_t capacity,
                         uint64_t *length, const uint8_t *key, uint8_t keyLength, const uint8_t challenge[8])
{
    const uint64_t lengthByte = command.Lc > 0 ? command.Lc : command.Le;
    // One block more than the ECB output when Lc + 1 is aligned; that block
    // goes out as zeros. The card expects this form.
    const uint64_t cryptogramLength = (lengthByte + 1) + 8 - ((command.Lc % 256 + 1) % 8);
    // With Lc = 10 the cryptogram is 11 + 8 - 3 = 16 bytes, the length field 20 and the total 25.
    // With Lc = 7 it is 8 + 8 - 0 = 16.
    const uint64_t lengthField = cryptogramLength + kMacLength;
    const uint64_t total = lengthField + 5;
    const uint64_t block = command.Lc + 1;
    // One byte has to hold cryptogram and MAC, so the largest Lc is 246: 247 + 8 - 7 + 4 = 252,
    // while 247 would need 260.
    if (lengthByte > 0xFF || lengthField > 0xFF || total > capacity)
        return CKR_ARGUMENTS_BAD;
    if (5 + EcbOutputLength(static_cast<uint32_t>(block)) > capacity)
        return CKR_ARGUMENTS_BAD;
    if (CK_RV rv = PlaceShortForm(command, out, capacity, 1); rv != CKR_OK)
        return rv;

    // The banking token's triple-DES form leaves the length byte out and
    // takes the byte after the data instead.
    const bool dataFirst = family == DriverFamily::Banking && keyLength == 16;
    // Input and output overlap: the cipher usually reads from one byte before the place it writes
    // to, so the DES routines have to cope with that.
    const uint8_t *input = dataFirst ? out + 5 : out + 4;
    if (keyLength == 8)
        DesEcbEncrypt(out + 5, input, static_cast<uint32_t>(block), key);
    else
        Des3EcbEncrypt(out + 5, input, static_cast<uint32_t>(block), key);

    // Only now may the length byte change: until here it held the plain length for the cipher, and
    // the MAC below needs the final one.
    out[4] = static_cast<uint8_t>(lengthField);
    WriteMac(key, keyLength, challenge, out, lengthField + 1, out + lengthField + 1);
    *length = total;
    return CKR_OK;
}

CK_RV SerializeEncryptedLong(const CApduCommand &command, uint8_t *out, uint64_t capacity, uint64_t *length,
                             const uint8_t *key, uint8_t keyLength, const uint8_t challenge[8])
{
    if (keyLength != 16 || command.Lc > 0xFFFFFF)
        return CKR_ARGUMENTS_BAD;
    // The two low length bytes are encrypted with the data.
    const uint64_t block = command.Lc + 2;
    const uint64_t cryptogramLength = EcbOutputLength(static_cast<uint32_t>(block));
    const uint64_t lengthField = cryptogramLength + kMacLength;
    const uint64_t total = lengthField + 7;
    // The plain data are laid out in the same buffer before encryption, so they have to fit as
    // well as the finished command.
    if (lengthField > 0xFFFF || total > capacity || 7 + command.Lc > capacity)
        return CKR_ARGUMENTS_BAD;

    out[4] = static_cast<uint8_t>(command.Lc >> 16);
    out[5] = static_cast<uint8_t>(command.Lc >> 8);
    out[6] = static_cast<uint8_t>(command.Lc);
    PlaceData(command, out + 7);
    // No Le goes out in this form: the cryptogram covers its place.
    Des3EcbEncrypt(out + 7, out + 5, static_cast<uint32_t>(block), key);

    // Overwrites the plain length, which the cipher has consumed. A 264-byte cryptogram gives a
    // length field of 268, written 00 01 0C, and a MAC over the first 271 bytes.
    out[4] = 0;
    out[5] = static_cast<uint8_t>(lengthField >> 8);
    out[6] = static_cast<uint8_t>(lengthField);
    RetailMac(key, challenge, out, out + lengthField + 3, static_cast<uint32_t>(lengthField + 3));
    *length = total;
    return CKR_OK;
}

} // namespace

CK_RV SerializeApdu(DriverFamily family, const CApduCommand &command, uint8_t *out, uint64_t *length,
                    const uint8_t *key, uint8_t keyLength, const uint8_t challenge[8], uint8_t mode)
{
    if (!out || !length)
        return CKR_ARGUMENTS_BAD;
    const uint64_t capacity = *length;
    // The serialisers rely on these zeros for the fifth byte of a bare header, for missing data
    // and for the extra cipher block. *length must therefore be the true size of out.
    SecureWipe(out, static_cast<size_t>(capacity));
    const uint8_t maxMode = family == DriverFamily::Banking ? kSmEncryptedLong : kSmEncrypted;
    if (mode > maxMode || capacity < kHeaderLength + 1)
        return CKR_ARGUMENTS_BAD;
    // Plain mode uses neither key nor challenge, so both may be null there.
    if (mode != kSmPlain && (!key || !challenge || (keyLength != 8 && keyLength != 16)))
        return CKR_ARGUMENTS_BAD;

    out[0] = static_cast<uint8_t>(command.Cla);
    out[1] = static_cast<uint8_t>(command.Ins);
    out[2] = static_cast<uint8_t>(command.P1);
    out[3] = static_cast<uint8_t>(command.P2);

    CK_RV rv = CKR_ARGUMENTS_BAD;
    switch (mode) {
    case kSmPlain:
        rv = SerializePlain(command, out, capacity, length);
        break;
    case kSmMac:
        rv = SerializeMac(command, out, capacity, length, key, keyLength, challenge);
        break;
    case kSmEncrypted:
        rv = SerializeEncrypted(family, command, out, capacity, length, key, keyLength, challenge);
        break;
    case kSmEncryptedLong:
        rv = SerializeEncryptedLong(command, out, capacity, length, key, keyLength, challenge);
        break;
    default:
        break;
    }
    // A serialiser can fail after the header is in place; the second wipe leaves no part of a
    // command behind.
    if (rv != CKR_OK) {
        SecureWipe(out, static_cast<size_t>(capacity));
        *length = 0;
    }
    return rv;
}
