// A wrapping key's CKA_WRAP_TEMPLATE, kept as a flat copy of the caller's
// array, against the attributes of the key to be wrapped.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "p11/WrapTemplate.h"
#include "objects/CAESKeyObj.h"
#include "objects/CP11ObjAttr.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::unique_ptr<CAESKeyObj> KeyWithId(const Bytes &id)
{
    auto key = std::make_unique<CAESKeyObj>(1);
    EXPECT_EQ(key->InitDefaultAttributes(), CKR_OK);
    CK_ATTRIBUTE t = {CKA_ID, const_cast<uint8_t *>(id.data()), id.size()};
    EXPECT_EQ(key->SetAttributes(&t, 1), CKR_OK);
    return key;
}

// A wrapping key whose template is the one given; the caller's buffers are
// overwritten afterwards, which the kept copy must not see.
std::unique_ptr<CAESKeyObj> WrapperRequiring(Bytes id)
{
    auto wrapper = std::make_unique<CAESKeyObj>(1);
    EXPECT_EQ(wrapper->InitDefaultAttributes(), CKR_OK);
    CK_ATTRIBUTE entries[] = {{CKA_ID, id.data(), id.size()}};
    CK_ATTRIBUTE t = {CKA_WRAP_TEMPLATE, entries, sizeof entries};
    EXPECT_EQ(wrapper->SetAttributes(&t, 1), CKR_OK);
    std::fill(id.begin(), id.end(), 0xEE);
    return wrapper;
}

TEST(WrapTemplateMatch, TheKeysAttributesMustEqualEveryEntry)
{
    auto wrapper = WrapperRequiring({0x01, 0x02});
    EXPECT_EQ(WrapTemplateMatch(wrapper.get(), KeyWithId({0x01, 0x02}).get(), WrapDirection::Wrap), CKR_OK);
    EXPECT_EQ(WrapTemplateMatch(wrapper.get(), KeyWithId({0x01, 0x02, 0x03}).get(), WrapDirection::Wrap),
              CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(WrapTemplateMatch(wrapper.get(), KeyWithId({0x01, 0x03}).get(), WrapDirection::Wrap),
              CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(WrapTemplateMatch(wrapper.get(), nullptr, WrapDirection::Wrap), CKR_OBJECT_HANDLE_INVALID);
    // The unwrap direction reads the other template, which is empty.
    EXPECT_EQ(WrapTemplateMatch(wrapper.get(), KeyWithId({0x09}).get(), WrapDirection::Unwrap), CKR_OK);
}

TEST(WrapTemplateMatch, AnEmptyTemplateWrapsAnyKey)
{
    auto wrapper = std::make_unique<CAESKeyObj>(1);
    ASSERT_EQ(wrapper->InitDefaultAttributes(), CKR_OK);
    EXPECT_EQ(WrapTemplateMatch(wrapper.get(), KeyWithId({0x07}).get(), WrapDirection::Wrap), CKR_OK);
}

TEST(WrapTemplateMatch, AMalformedTemplateIsRefusedWhenSetAndWhenDamaged)
{
    auto wrapper = std::make_unique<CAESKeyObj>(1);
    ASSERT_EQ(wrapper->InitDefaultAttributes(), CKR_OK);
    uint8_t notEntries[5] = {};
    CK_ATTRIBUTE t = {CKA_WRAP_TEMPLATE, notEntries, sizeof notEntries};
    EXPECT_EQ(wrapper->SetAttributes(&t, 1), CKR_ATTRIBUTE_VALUE_INVALID);
    CK_ATTRIBUTE nullValue = {CKA_ID, nullptr, 4};
    t = {CKA_WRAP_TEMPLATE, &nullValue, sizeof nullValue};
    EXPECT_EQ(wrapper->SetAttributes(&t, 1), CKR_ATTRIBUTE_VALUE_INVALID);
    // A kept copy cut short, as a damaged record would load it.
    const uint8_t cut[] = {0x02, 0x01, 0, 0, 0, 0, 0, 0, 0x09, 0, 0, 0, 0, 0, 0, 0, 0x01};
    ASSERT_EQ(wrapper->GetAttr(CKA_WRAP_TEMPLATE)->SetValue(cut, sizeof cut), CKR_OK);
    EXPECT_EQ(WrapTemplateMatch(wrapper.get(), KeyWithId({0x07}).get(), WrapDirection::Wrap), CKR_GENERAL_ERROR);
}

// The kept template reads back as the caller's array: its length in
// entries, each entry's type and length, then the values, each answered as
// one attribute is.
TEST(WrapTemplateRead, AnswersEntriesInTheStandardLayout)
{
    auto wrapper = std::make_unique<CAESKeyObj>(1);
    ASSERT_EQ(wrapper->InitDefaultAttributes(), CKR_OK);
    Bytes id = {0x01, 0x02}, label = {'a', 'b', 'c'};
    CK_ATTRIBUTE entries[] = {{CKA_ID, id.data(), id.size()}, {CKA_LABEL, label.data(), label.size()}};
    CK_ATTRIBUTE set = {CKA_WRAP_TEMPLATE, entries, sizeof entries};
    ASSERT_EQ(wrapper->SetAttributes(&set, 1), CKR_OK);

    CK_ATTRIBUTE read = {CKA_WRAP_TEMPLATE, nullptr, 0};
    ASSERT_EQ(wrapper->GetAttributeValue(&read, 1), CKR_OK);
    ASSERT_EQ(read.ulValueLen, sizeof entries);

    CK_ATTRIBUTE out[2] = {{0, nullptr, 0}, {0, nullptr, 0}};
    read = {CKA_WRAP_TEMPLATE, out, sizeof out};
    ASSERT_EQ(wrapper->GetAttributeValue(&read, 1), CKR_OK);
    EXPECT_EQ(read.ulValueLen, sizeof entries);
    EXPECT_EQ(out[0].type, CKA_ID);
    EXPECT_EQ(out[0].ulValueLen, id.size());
    EXPECT_EQ(out[1].type, CKA_LABEL);
    EXPECT_EQ(out[1].ulValueLen, label.size());

    Bytes idOut(2), labelOut(2);
    out[0] = {0, idOut.data(), idOut.size()};
    out[1] = {0, labelOut.data(), labelOut.size()};
    EXPECT_EQ(wrapper->GetAttributeValue(&read, 1), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(idOut, id);
    EXPECT_EQ(out[1].ulValueLen, label.size());

    // Room for one entry of two.
    read = {CKA_WRAP_TEMPLATE, out, sizeof out[0]};
    EXPECT_EQ(wrapper->GetAttributeValue(&read, 1), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(read.ulValueLen, sizeof entries);
}

} // namespace
