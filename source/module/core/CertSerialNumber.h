#pragma once

#include <cstddef>
#include <cstdint>

constexpr long kCertNull = -1;
constexpr long kCertNotSequence = -2;
constexpr long kCertUnexpected = -3;

// Finds the serial-number INTEGER of a DER X.509 certificate by walking its
// header. Copies the whole element (tag, length, value) into out and returns
// its size; returns the size alone for a null out; 0 when out is too small.
// kCertNull for no certificate, kCertNotSequence when it does not start with
// a SEQUENCE, kCertUnexpected for any other structure, also for one that
// ends before the element does. Never reads beyond the given length.
long GetCertSerialNumber(const uint8_t *der, size_t length, uint8_t *out, size_t outCapacity);
