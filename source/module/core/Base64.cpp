/*
 * Wraps the mbedTLS Base64 routines with stricter argument and text checks. Decoding first
 * validates each character through Base64DecodeChar and works out the exact size, so the library
 * runs only on a well-formed text that fits.
 */
#include "core/Base64.h"

#include <mbedtls/base64.h>

size_t Base64Encode(char *out, size_t outCapacity, const uint8_t *in, size_t length)
{
    if (!out || outCapacity == 0)
        return 0;
    out[0] = '\0';
    if (length == 0)
        return 0;
    if (!in || length > SIZE_MAX / 2)
        return 0;
    size_t written = 0;
    // The library counts the closing zero in the capacity but not in written: 3 bytes give 4
    // characters and need 5.
    if (mbedtls_base64_encode(reinterpret_cast<unsigned char *>(out), outCapacity, &written, in, length) != 0) {
        out[0] = '\0';
        return 0;
    }
    return written;
}

int Base64DecodeChar(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    if (c == '=')
        return 0;
    if (c == '\n' || c == '\r')
        return kBase64LineBreak;
    return kBase64Invalid;
}

long Base64Decode(uint8_t *out, size_t outCapacity, const char *text, size_t length)
{
    if (length % 4 != 0 || (length > 0 && !text))
        return kBase64Malformed;
    if (length == 0)
        return 0;

    // Padding only at the end of the last group, at most two characters.
    size_t padding = 0;
    for (size_t i = 0; i < length; ++i) {
        // Line breaks have a negative code too, so they are refused here. "=" yields 0 and passes,
        // which is why padding is counted separately.
        if (Base64DecodeChar(text[i]) < 0)
            return kBase64Malformed;
        if (text[i] == '=')
            ++padding;
        else if (padding > 0)
            return kBase64Malformed;
    }
    if (padding > 2)
        return kBase64Malformed;

    // "QUI=" has length 4 and padding 1, so 4 / 4 * 3 - 1 = 2 bytes.
    const size_t needed = length / 4 * 3 - padding;
    if (needed > outCapacity || !out)
        return kBase64TooSmall;
    size_t written = 0;
    if (mbedtls_base64_decode(out, outCapacity, &written, reinterpret_cast<const unsigned char *>(text), length) != 0)
        return kBase64Malformed;
    return static_cast<long>(written);
}
