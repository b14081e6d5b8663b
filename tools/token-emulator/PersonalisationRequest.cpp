/*
 * Turns the values for a new card into one line of words and back again. Encode and Decode share
 * the order of the fields, so a change to one needs the same change to the other. The text fields
 * travel as hexadecimal, because the line is later cut at white space and a label may contain
 * some; the numbers travel as decimal pairs joined by a comma.
 */
#include "PersonalisationRequest.h"

#include <cstdlib>
#include <cstring>

#include "TestTokenSettings.h"

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr unsigned long kMaxNumber = 0xFFFF;

std::string ToHex(const uint8_t *data, size_t length)
{
    // An empty word would vanish when the line is split and shift the fields after it, so empty
    // data is written as a dash.
    if (length == 0)
        return "-";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += kHexDigits[data[i] >> 4];
        out += kHexDigits[data[i] & 0x0F];
    }
    return out;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

template <typename Buffer>
bool FromHex(const std::string &text, Buffer *out)
{
    out->clear();
    if (text == "-")
        return true;
    // Emptiness has to be written as a dash, and an odd number of digits cannot form whole bytes.
    if (text.empty() || text.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
        // For "4a" the digits are 4 and 10, which join to 0x4A. After a bad digit the buffer keeps
        // the bytes read so far, so its content counts only after true.
        if (hi < 0 || lo < 0)
            return false;
        out->push_back(static_cast<typename Buffer::value_type>(hi << 4 | lo));
    }
    return true;
}

emucard::SecureBytes Text(const char *text)
{
    return emucard::SecureBytes(text, text + std::strlen(text));
}

} // namespace

bool ParseNumber(const std::string &text, unsigned *out)
{
    // The digit check shuts out the signs and spaces that strtoul would accept, and five digits
    // cannot overflow it: 65536 gets past here and is stopped by the range check below.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
    if (value > kMaxNumber)
        return false;
    *out = static_cast<unsigned>(value);
    return true;
}

bool ParsePair(const std::string &text, unsigned *first, unsigned *second)
{
    // The cut is at the first comma, so "1,2,3" leaves "2,3" for the second number, whose digit
    // check refuses it.
    const size_t comma = text.find(',');
    return comma != std::string::npos && ParseNumber(text.substr(0, comma), first) &&
           ParseNumber(text.substr(comma + 1), second);
}

PersonalisationRequest PersonalisationRequest::Defaults()
{
    PersonalisationRequest r;
    r.label = VARNEX_TEST_TOKEN_LABEL;
    r.soPin = Text(VARNEX_TEST_SO_PIN);
    r.userPin = Text(VARNEX_TEST_USER_PIN);
    r.soTries = VARNEX_TEST_SO_TRIES;
    r.userTries = VARNEX_TEST_USER_TRIES;
    r.rsaKeyFiles = VARNEX_TEST_RSA_KEY_FILES;
    r.sm2KeyFiles = VARNEX_TEST_SM2_KEY_FILES;
    r.publicZone = VARNEX_TEST_PUBLIC_ZONE;
    r.privateZone = VARNEX_TEST_PRIVATE_ZONE;
    return r;
}

std::string PersonalisationRequest::Encode() const
{
    const auto pair = [](unsigned a, unsigned b) { return std::to_string(a) + "," + std::to_string(b); };
    return ToHex(reinterpret_cast<const uint8_t *>(label.data()), label.size()) + " " +
           ToHex(soPin.data(), soPin.size()) + " " + ToHex(userPin.data(), userPin.size()) + " " +
           pair(soTries, userTries) + " " + pair(rsaKeyFiles, sm2KeyFiles) + " " + pair(publicZone, privateZone);
}

bool PersonalisationRequest::Decode(const std::vector<std::string> &words)
{
    // The fields are filled from left to right and the first bad one ends the chain, so after
    // false the object may be partly overwritten.
    return words.size() == 6 && FromHex(words[0], &label) && FromHex(words[1], &soPin) &&
           FromHex(words[2], &userPin) && ParsePair(words[3], &soTries, &userTries) &&
           ParsePair(words[4], &rsaKeyFiles, &sm2KeyFiles) && ParsePair(words[5], &publicZone, &privateZone);
}
