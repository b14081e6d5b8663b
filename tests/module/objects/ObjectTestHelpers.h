/*
 * Builds attributes, byte vectors and boolean constants for the object tests.
 */
#pragma once

#include <cstring>
#include <vector>

#include "pkcs11/varnex_pkcs11.h"

/* Stores the pointer without copying, so the value must outlive the attribute. */
inline CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const void *value, CK_ULONG length)
{
    return CK_ATTRIBUTE{type, const_cast<void *>(value), length};
}

inline std::vector<uint8_t> Bytes(const void *data, size_t length)
{
    const auto *p = static_cast<const uint8_t *>(data);
    return std::vector<uint8_t>(p, p + length);
}

/* Skips spaces between pairs and takes both letter cases, so "2301 0a" gives 23 01 0A. Other
   characters are not checked, and an odd last digit is dropped. */
inline std::vector<uint8_t> Hex(const char *text)
{
    std::vector<uint8_t> out;
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (const char *p = text; p[0] && p[1];) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        out.push_back(static_cast<uint8_t>(nibble(p[0]) << 4 | nibble(p[1])));
        p += 2;
    }
    return out;
}

inline const CK_BBOOL kYes = CK_TRUE;
inline const CK_BBOOL kNo = CK_FALSE;
