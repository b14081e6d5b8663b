#pragma once

#include <cstdint>

// BER/DER tag-length-value headers.

// Reads one header: class (b & C0), constructed (b & 20), tag number (low 8
// bits, high-tag form allowed), the value pointer just after the length
// octets and its length, which is returned. -1 for a null buffer, fewer than
// 2 bytes, an indefinite or over-long length, or a header or value that runs
// past `length`. The outputs (each may be null) are written only on success.
int ParseTlvHeader(const uint8_t *buffer, int32_t length, uint8_t *cls, uint8_t *constructed, uint32_t *tag,
                   const uint8_t **value, uint32_t *valueLength);

// Encodes one whole TLV. With an output buffer *outLength is its capacity and
// becomes the encoded length; a null buffer with a length pointer asks for
// the length. Returns the encoded length, or -1 (buffer without length, too
// small a buffer, a null value with a non-zero length).
int BuildTlvHeader(const uint8_t *value, uint32_t valueLength, uint8_t cls, uint8_t constructed, uint8_t tag,
                   uint8_t *out, uint32_t *outLength);
