/*
 * Steps through the outer headers of a DER certificate to its serial number without decoding the
 * rest. A single position moves forward over each tag and length, and it is checked against the
 * buffer before each read.
 */
#include "core/CertSerialNumber.h"

#include <cstring>

namespace {

// Reads a DER length at pos (short form, or 0x8n and n big-endian bytes,
// n up to 4); advances pos past it.
bool ReadLength(const uint8_t *der, size_t length, size_t &pos, size_t &value)
{
    if (pos >= length)
        return false;
    const uint8_t first = der[pos++];
    if (first < 0x80) {
        value = first;
        return true;
    }
    const size_t n = first & 0x7F;
    // A count of 0 marks the indefinite form, which DER forbids. Four bytes still fit a 32-bit
    // size_t; 82 01 0A gives 266.
    if (n == 0 || n > 4 || n > length - pos)
        return false;
    value = 0;
    for (size_t i = 0; i < n; ++i)
        value = value << 8 | der[pos++];
    return true;
}

} // namespace

long GetCertSerialNumber(const uint8_t *der, size_t length, uint8_t *out, size_t outCapacity)
{
    if (!der)
        return kCertNull;
    if (length == 0 || der[0] != 0x30)
        return kCertNotSequence;

    size_t pos = 1;
    size_t skipped = 0;
    if (!ReadLength(der, length, pos, skipped))
        return kCertUnexpected;

    if (pos >= length || der[pos] != 0x30)
        return kCertUnexpected;
    ++pos;
    if (!ReadLength(der, length, pos, skipped))
        return kCertUnexpected;

    // The version is optional, as version 1 certificates omit it. A0 03 02 01 02 has length 3, so
    // the position moves past 02 01 02.
    if (pos < length && der[pos] == 0xA0) {
        ++pos;
        if (pos >= length)
            return kCertUnexpected;
        const size_t versionLength = der[pos++];
        if (versionLength > length - pos)
            return kCertUnexpected;
        pos += versionLength;
    }

    if (pos >= length || der[pos] != 0x02)
        return kCertUnexpected;
    // Kept at the tag so that the copy includes the header: 02 01 05 gives size 3.
    const size_t start = pos++;
    size_t valueLength = 0;
    if (!ReadLength(der, length, pos, valueLength) || valueLength > length - pos)
        return kCertUnexpected;

    const size_t size = pos - start + valueLength;
    if (!out)
        return static_cast<long>(size);
    if (outCapacity < size)
        return 0;
    std::memcpy(out, der + start, size);
    return static_cast<long>(size);
}
