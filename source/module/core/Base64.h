#pragma once

#include <cstddef>
#include <cstdint>

// Base64 with the RFC 4648 alphabet and no line breaks.

// Writes the text and a closing zero; returns the characters written (4 for
// each started group of 3 bytes), or 0 when the capacity cannot hold them
// and the zero.
size_t Base64Encode(char *out, size_t outCapacity, const uint8_t *in, size_t length);

constexpr int kBase64LineBreak = -1;
constexpr int kBase64Invalid = -2;

// The 6-bit value of a character; 0 for "="; kBase64LineBreak for line feed
// and carriage return; kBase64Invalid for anything else.
int Base64DecodeChar(char c);

constexpr long kBase64Malformed = -1;
constexpr long kBase64TooSmall = -2;

// Decodes a text of whole 4-character groups holding only alphabet
// characters, with "=" only as the padding of the last group. Returns the
// bytes decoded; kBase64Malformed for a length that is not a multiple of 4
// or any other malformed text; kBase64TooSmall when the bytes do not fit.
long Base64Decode(uint8_t *out, size_t outCapacity, const char *text, size_t length);
