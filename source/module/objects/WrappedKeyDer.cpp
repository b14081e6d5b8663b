/*
 * Takes apart a key envelope in one forward pass and records views of its five fields.
 * ParseWrappedKeyDer opens the outer element and hands its content to an ElementReader, whose
 * cursor advances with each accepted field. The first mismatch ends the pass, leaving any fields
 * already read in the record.
 */
#include "objects/WrappedKeyDer.h"

#include "objects/Tlv.h"

namespace {

constexpr uint32_t kTagInteger = 2;
constexpr uint32_t kTagOctetString = 4;
constexpr uint32_t kTagObjectId = 6;
constexpr uint32_t kKeyAlgorithmKind = 6;
constexpr uint32_t kContentAlgorithmKind = 389;

class ElementReader {
public:
    ElementReader(const uint8_t *at, const uint8_t *end) : at_(at), end_(end) {}

    // The cursor and *element change only when both the header and the tag are right.
    bool Read(uint32_t wantedTag, EnvelopeRecord::Element *element)
    {
        uint32_t tag = 0;
        const uint8_t *value = nullptr;
        uint32_t length = 0;
        if (ParseTlvHeader(at_, static_cast<int32_t>(end_ - at_), nullptr, nullptr, &tag, &value, &length) < 0 ||
            tag != wantedTag)
            return false;
        at_ = value + length;
        *element = {length, tag, value};
        return true;
    }

    // The output pointer's type selects the overload: here the first argument is a label to store,
    // not a tag to match.
    bool Read(uint32_t kind, EnvelopeRecord::AlgorithmId *id)
    {
        EnvelopeRecord::Element element{};
        if (!Read(kTagObjectId, &element))
            return false;
        *id = {kind, element.length, element.value, element.tag};
        return true;
    }

    bool AtEnd() const { return at_ == end_; }

private:
    const uint8_t *at_;
    const uint8_t *end_;
};

} // namespace

bool ParseWrappedKeyDer(const uint8_t *data, uint32_t length, EnvelopeRecord *out)
{
    if (!data || !out || length > 0x7FFFFFFFu)
        return false;
    const uint8_t *body = nullptr;
    uint32_t bodyLength = 0;
    if (ParseTlvHeader(data, static_cast<int32_t>(length), nullptr, nullptr, nullptr, &body, &bodyLength) <= 0)
        return false;
    ElementReader reader(body, body + bodyLength);
    // && evaluates left to right and stops at the first failure, so the operands must stay in
    // field order. AtEnd comes last to refuse extra bytes inside the outer element.
    return reader.Read(kTagInteger, &out->version) && reader.Read(kKeyAlgorithmKind, &out->keyAlgorithm) &&
           reader.Read(kContentAlgorithmKind, &out->contentAlgorithm) &&
           reader.Read(kTagOctetString, &out->encryptedKey) &&
           out->encryptedKey.length == kEnvelopeEncryptedKeyLength &&
           reader.Read(kTagOctetString, &out->encryptedContent) && reader.AtEnd();
}
