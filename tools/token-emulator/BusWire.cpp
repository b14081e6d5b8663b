/*
 * Packs and unpacks the little-endian messages of the emulated bus. Received bytes collect in a
 * buffer, TakeFrame cuts one body at a time off its front, and DecodeRequest turns that body into
 * a Request. On the way back EncodeAnswer builds a body, whose data may come from
 * EncodeDescriptor, and Frame puts the length before it. No state is kept here, so the receive
 * buffer belongs to the caller.
 */
#include "BusWire.h"

#include <cstdio>

namespace bus {
namespace {

void Put16(std::vector<uint8_t> *out, uint16_t v)
{
    // Shifts rather than a memory copy fix the byte order on every host: 0x1234 goes out as 34 12.
    out->push_back(static_cast<uint8_t>(v & 0xFF));
    out->push_back(static_cast<uint8_t>(v >> 8));
}

void Put32(std::vector<uint8_t> *out, uint32_t v)
{
    for (int shift = 0; shift < 32; shift += 8)
        out->push_back(static_cast<uint8_t>((v >> shift) & 0xFF));
}

uint16_t Get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The caller must have checked that four bytes are there.
uint32_t Get32(const uint8_t *p)
{
    // The casts come before the shifts because a byte of 0x80 or more shifted by 24 would overflow
    // an int.
    return p[0] | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

} // namespace

bool DecodeRequest(const std::vector<uint8_t> &body, Request *request)
{
    // The first test keeps the subtraction from wrapping on a short body.
    if (body.size() < kRequestHeader || body.size() - kRequestHeader > kMaxData)
        return false;
    const uint8_t *p = body.data();
    request->tag = Get32(p);
    request->op = p[4];
    request->arg = p[5];
    request->bmRequestType = p[6];
    request->bRequest = p[7];
    request->wValue = Get16(p + 8);
    request->wIndex = Get16(p + 10);
    request->length = Get32(p + 12);
    request->timeoutMs = Get32(p + 16);
    request->data.assign(body.begin() + kRequestHeader, body.end());
    // The wanted length is checked last, so a refused request is already filled in and must not be
    // used.
    return request->length <= kMaxData;
}

std::vector<uint8_t> EncodeAnswer(uint32_t tag, uint32_t status, const std::vector<uint8_t> &data)
{
    std::vector<uint8_t> out;
    Put32(&out, tag);
    Put32(&out, status);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::vector<uint8_t> EncodeDescriptor(const Descriptor &descriptor)
{
    std::vector<uint8_t> out;
    Put16(&out, descriptor.vendorId);
    Put16(&out, descriptor.productId);
    Put32(&out, descriptor.locationId);
    out.push_back(static_cast<uint8_t>(descriptor.interfaces.size()));
    for (const auto &endpoints : descriptor.interfaces) {
        out.push_back(static_cast<uint8_t>(endpoints.size()));
        for (const Endpoint &ep : endpoints) {
            out.push_back(ep.address);
            out.push_back(ep.type);
            Put16(&out, ep.maxPacket);
        }
    }
    return out;
}

bool TakeFrame(std::vector<uint8_t> *buffer, std::vector<uint8_t> *body, bool *complete, uint32_t maxBody)
{
    *complete = false;
    if (buffer->size() < 4)
        return true;
    uint32_t length = Get32(buffer->data());
    if (length > maxBody)
        return false;
    // Subtracting the prefix, known to be present here, avoids an overflow in length + 4. An
    // incomplete frame stays in the buffer for the next call.
    if (buffer->size() - 4 < length)
        return true;
    body->assign(buffer->begin() + 4, buffer->begin() + 4 + length);
    // Bytes after the frame move to the front, so the caller can repeat the call until complete
    // stays false.
    buffer->erase(buffer->begin(), buffer->begin() + 4 + length);
    *complete = true;
    return true;
}

std::vector<uint8_t> Frame(const std::vector<uint8_t> &body)
{
    std::vector<uint8_t> out;
    Put32(&out, static_cast<uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::string LocationName(uint32_t location)
{
    char name[16];
    std::snprintf(name, sizeof name, "%08lx", static_cast<unsigned long>(location));
    return name;
}

bool ParseLocation(const std::string &text, uint32_t *location)
{
    std::string digits = text;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        digits = digits.substr(2);
    // Eight digits fill 32 bits exactly, so the shifts below lose nothing.
    if (digits.empty() || digits.size() > 8)
        return false;
    uint32_t value = 0;
    for (char c : digits) {
        uint32_t d;
        if (c >= '0' && c <= '9')
            d = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<uint32_t>(c - 'A' + 10);
        else
            return false;
        value = (value << 4) | d;
    }
    // Zero is refused as a location, and *location is written only on success.
    if (value == 0)
        return false;
    *location = value;
    return true;
}

} // namespace bus
