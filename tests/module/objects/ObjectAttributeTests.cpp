/*
 * Pins down how PKCS #11 attributes are stored, compared, read and changed. The tests start with
 * single CP11ObjAttr values, go on to the read marks and copy helpers behind the two-call
 * convention (ask for lengths, then fetch values), and end with whole objects that combine them.
 * An object normally gets its defaults from InitDefaultAttributes before a template is applied. A
 * stored attribute and a search attribute are not interchangeable in comparisons, which the
 * equality and match tests both depend on.
 */
#include <gtest/gtest.h>

#include "module/objects/ObjectTestHelpers.h"
#include "objects/AttributeReadMarks.h"
#include "objects/CP11ObjAttr.h"
#include "objects/CP11Obj_Cert.h"
#include "objects/CP11Obj_Data.h"
#include "objects/CP11Obj_Mech.h"

namespace {

TEST(CP11ObjAttr, SetValueRules)
{
    CP11ObjAttr attr;
    // The unset type is the 32-bit all-ones value, which is not the same as ~0UL where CK_ULONG
    // has 8 bytes.
    EXPECT_EQ(attr.GetType(), 0xFFFFFFFFUL);
    uint8_t long_[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    ASSERT_EQ(attr.SetValue(long_, sizeof long_), CKR_OK);
    // The test still reads through this pointer after the value has been emptied, so it relies on
    // the attribute keeping its allocation even while GetValue returns null.
    const uint8_t *buffer = attr.GetValue();

    // A shorter value reuses the buffer; the bytes it no longer holds are wiped.
    ASSERT_EQ(attr.SetValue(long_ + 8, 4), CKR_OK);
    EXPECT_EQ(attr.GetValue(), buffer);
    EXPECT_EQ(Bytes(attr.GetValue(), attr.GetValueLen()), Bytes(long_ + 8, 4));
    EXPECT_EQ(Bytes(buffer + 4, 12), std::vector<uint8_t>(12, 0));

    // Null with a nonzero length is refused before anything changes, so the 4-byte value survives.
    // Null with length zero is the way to empty an attribute.
    EXPECT_EQ(attr.SetValue(nullptr, 3), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(attr.GetValueLen(), 4u);

    ASSERT_EQ(attr.SetValue(nullptr, 0), CKR_OK);
    EXPECT_EQ(attr.GetValueLen(), 0u);
    EXPECT_EQ(attr.GetValue(), nullptr);
    EXPECT_EQ(Bytes(buffer, 16), std::vector<uint8_t>(16, 0)); // emptied values are wiped too
    EXPECT_FALSE(attr.GetBool());
    EXPECT_EQ(attr.GetULong(), 0u);

    EXPECT_EQ(attr.SetFromAttribute(nullptr), CKR_ARGUMENTS_BAD);
}

TEST(CP11ObjAttr, GetULongReadsFirstFourBytesLittleEndian)
{
    const CK_ULONG wide = 0x1122334455667788ULL;
    const uint8_t narrow[4] = {0x78, 0x56, 0x34, 0x12};
    const uint8_t tiny[2] = {0x34, 0x12};
    // The upper half of an 8-byte value is dropped: the first four bytes in memory are 88 77 66
    // 55. A value shorter than four bytes is read as if padded with zeros, so 34 12 gives 0x1234.
    EXPECT_EQ(CP11ObjAttr(CKA_CLASS, &wide, 8).GetULong(), 0x55667788u);
    EXPECT_EQ(CP11ObjAttr(CKA_CLASS, narrow, 4).GetULong(), 0x12345678u);
    EXPECT_EQ(CP11ObjAttr(CKA_CLASS, tiny, 2).GetULong(), 0x1234u);
}

struct EqualsCase {
    const char *name;
    CK_ATTRIBUTE_TYPE storedType;
    std::vector<uint8_t> stored;
    CK_ATTRIBUTE_TYPE templateType;
    std::vector<uint8_t> wanted;
    bool equal;
};

TEST(CP11ObjAttr, EqualsTable)
{
    const std::vector<uint8_t> four = {1, 0, 0, 0};
    const std::vector<uint8_t> eight = {1, 0, 0, 0, 0, 0, 0, 0};
    // Widening works in one direction: an 8-byte template value can match a 4-byte stored one, not
    // the reverse. The same two values that match under CKA_CLASS do not match under
    // CKA_SERIAL_NUMBER, where a different length means a different number.
    const EqualsCase cases[] = {
        {"8-byte template matches 4-byte stored", CKA_CLASS, four, CKA_CLASS, eight, true},
        {"4-byte template does not match 8-byte stored", CKA_CLASS, eight, CKA_CLASS, four, false},
        {"same bytes", CKA_LABEL, {'a', 'b'}, CKA_LABEL, {'a', 'b'}, true},
        {"other bytes", CKA_LABEL, {'a', 'b'}, CKA_LABEL, {'a', 'c'}, false},
        {"other type", CKA_LABEL, {'a'}, CKA_ID, {'a'}, false},
        {"prefix is not enough", CKA_LABEL, {'a'}, CKA_LABEL, {'a', 'b'}, false},
        {"serial numbers need equal lengths", CKA_SERIAL_NUMBER, four, CKA_SERIAL_NUMBER, eight, false},
        {"empty matches empty", CKA_LABEL, {}, CKA_LABEL, {}, true},
    };
    for (const auto &c : cases) {
        CP11ObjAttr stored(c.storedType, c.stored.data(), c.stored.size());
        CP11ObjAttr wanted(c.templateType, c.wanted.data(), c.wanted.size());
        // The stored attribute must be the receiver and the template the argument, since swapping
        // them would reverse the first two rows.
        EXPECT_EQ(stored.Equals(wanted), c.equal) << c.name;
    }
}

TEST(AttributeReadMarks, PrecedenceOfResults)
{
    AttributeReadMarks none;
    EXPECT_EQ(none.Result(), CKR_OK);
    AttributeReadMarks small;
    small.MarkTooSmall();
    EXPECT_EQ(small.Result(), CKR_BUFFER_TOO_SMALL);
    AttributeReadMarks sensitive;
    sensitive.MarkTooSmall();
    sensitive.MarkSensitive();
    EXPECT_EQ(sensitive.Result(), CKR_ATTRIBUTE_SENSITIVE);
    AttributeReadMarks all;
    // The strongest mark is set in the middle, so neither a first-wins nor a last-wins rule would
    // pass; the result depends on rank and not on order.
    all.MarkSensitive();
    all.MarkTypeInvalid();
    all.MarkTooSmall();
    EXPECT_EQ(all.Result(), CKR_ATTRIBUTE_TYPE_INVALID);
}

TEST(AttributeReadMarks, TwoCallCopyRules)
{
    const uint8_t value[5] = {1, 2, 3, 4, 5};
    uint8_t out[8];

    // A null buffer is a length query: it succeeds and reports the size without copying.
    CK_ATTRIBUTE query = Attr(CKA_LABEL, nullptr, 0);
    EXPECT_TRUE(CopyAttributeBytes(query, value, 5));
    EXPECT_EQ(query.ulValueLen, 5u);

    std::memset(out, 0xEE, sizeof out);
    // A short buffer fails but still reports the length needed, so the caller can retry, and no
    // partial value is written.
    CK_ATTRIBUTE tooSmall = Attr(CKA_LABEL, out, 4);
    EXPECT_FALSE(CopyAttributeBytes(tooSmall, value, 5));
    EXPECT_EQ(tooSmall.ulValueLen, 5u);
    EXPECT_EQ(out[0], 0xEE);

    // On input ulValueLen is the capacity, 8 here; on return it is the 5 bytes actually held.
    CK_ATTRIBUTE roomy = Attr(CKA_LABEL, out, sizeof out);
    EXPECT_TRUE(CopyAttributeBytes(roomy, value, 5));
    EXPECT_EQ(roomy.ulValueLen, 5u);
    EXPECT_EQ(Bytes(out, 5), Bytes(value, 5));

    // A 4-byte integer widens to a CK_ULONG.
    const uint8_t four[4] = {0x44, 0x33, 0x22, 0x11};
    // Starting from all ones exposes a copy that writes just four bytes, because the upper half
    // would then stay set.
    CK_ULONG number = ~0UL;
    CK_ATTRIBUTE integer = Attr(CKA_CLASS, &number, sizeof number);
    EXPECT_TRUE(CopyAttributeULong(integer, four, 4));
    EXPECT_EQ(number, 0x11223344UL);
    EXPECT_EQ(integer.ulValueLen, 8u);
    // The stored integer has four bytes, but the caller is owed a full CK_ULONG, so a 4-byte
    // buffer is too small.
    CK_ATTRIBUTE shortInteger = Attr(CKA_CLASS, out, 4);
    EXPECT_FALSE(CopyAttributeULong(shortInteger, four, 4));
    EXPECT_EQ(shortInteger.ulValueLen, 8u);
}

// A data object that also holds key-like attributes, added by its template.
std::unique_ptr<CP11Obj_Data> MakeRichObject(bool sensitive)
{
    auto object = std::make_unique<CP11Obj_Data>(1);
    EXPECT_EQ(object->InitDefaultAttributes(), CKR_OK);
    static const uint8_t prime[3] = {7, 7, 7};
    // After the leading 0x04 each byte equals its index, so a read shows where it came from: X is
    // bytes 1 to 32 and Y is bytes 33 to 64. The point is stored under CKA_MODULUS, from which the
    // CKA_SM2_X and CKA_SM2_Y reads are served.
    static const uint8_t point[65] = {0x04, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                      22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41,
                                      42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61,
                                      62, 63, 64};
    static const char label[] = "label";
    static const uint8_t secret[4] = {9, 9, 9, 9};
    CK_ATTRIBUTE tmpl[] = {
        Attr(CKA_LABEL, label, 5),
        Attr(CKA_PRIME_1, prime, sizeof prime),
        Attr(CKA_MODULUS, point, sizeof point),
        Attr(CKA_VALUE, secret, sizeof secret),
        Attr(CKA_SENSITIVE, sensitive ? &kYes : &kNo, 1),
    };
    // SetAttributes adds the types that a data object lacks by default, which is how key
    // attributes get into it.
    EXPECT_EQ(object->SetAttributes(tmpl, 5), CKR_OK);
    return object;
}

TEST(CP11ObjBase, GetAttributeValueAnswersEveryEntryThenChoosesResult)
{
    auto object = MakeRichObject(false);
    CK_ULONG cls = 0;
    uint8_t small[4];
    uint8_t prime[8];
    uint8_t label[2];
    CK_ATTRIBUTE tmpl[] = {
        Attr(CKA_CLASS, small, sizeof small),  // integers need 8 bytes
        Attr(CKA_APPLICATION + 0x7000, nullptr, 0), // not held
        Attr(CKA_PRIME_1, prime, sizeof prime), // never readable
        Attr(CKA_LABEL, label, sizeof label),  // short buffer
        Attr(CKA_CLASS, &cls, sizeof cls),
    };
    // Four of the five entries fail, for three different reasons, yet the last one is still filled
    // in. The single return code follows the precedence of AttributeReadMarks.
    EXPECT_EQ(object->GetAttributeValue(tmpl, 5), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(tmpl[0].ulValueLen, 8u);
    // Unknown and unreadable entries get CK_UNAVAILABLE_INFORMATION, while short buffers get the
    // needed length, so a caller can tell the failures apart entry by entry.
    EXPECT_EQ(tmpl[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(tmpl[2].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(tmpl[3].ulValueLen, 5u);
    EXPECT_EQ(tmpl[4].ulValueLen, 8u);
    EXPECT_EQ(cls, CKO_DATA);

    // Without the unknown type the sensitive mark decides, then the short buffer.
    tmpl[0].ulValueLen = sizeof small;
    tmpl[3].ulValueLen = sizeof label;
    EXPECT_EQ(object->GetAttributeValue(tmpl + 2, 2), CKR_ATTRIBUTE_SENSITIVE);
    // The call above wrote 5 here again, so the real capacity of 2 has to be restored once more.
    tmpl[3].ulValueLen = sizeof label;
    EXPECT_EQ(object->GetAttributeValue(tmpl + 3, 1), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(object->GetAttributeValue(tmpl, 1), CKR_BUFFER_TOO_SMALL);
}

TEST(CP11ObjBase, TwoCallReadGivesLengthsThenValues)
{
    auto object = MakeRichObject(false);
    CK_ATTRIBUTE tmpl[] = {
        Attr(CKA_CLASS, nullptr, 0),
        Attr(CKA_LABEL, nullptr, 0),
        Attr(CKA_VALUE, nullptr, 0),
        Attr(CKA_SM2_X, nullptr, 0),
    };
    ASSERT_EQ(object->GetAttributeValue(tmpl, 4), CKR_OK);
    EXPECT_EQ(tmpl[0].ulValueLen, 8u);
    EXPECT_EQ(tmpl[1].ulValueLen, 5u);
    EXPECT_EQ(tmpl[2].ulValueLen, 4u);
    EXPECT_EQ(tmpl[3].ulValueLen, 32u);

    std::vector<std::vector<uint8_t>> buffers;
    for (auto &entry : tmpl) {
        // The buffers take their sizes from the first call. Growing the outer vector moves the
        // inner ones, but their heap storage stays where it is, so the pointers stored in the
        // template remain valid.
        buffers.emplace_back(entry.ulValueLen);
        entry.pValue = buffers.back().data();
    }
    ASSERT_EQ(object->GetAttributeValue(tmpl, 4), CKR_OK);
    // CKO_DATA is zero, and the class comes back as a full 8-byte integer.
    EXPECT_EQ(buffers[0], Bytes("\0\0\0\0\0\0\0\0", 8));
    EXPECT_EQ(buffers[1], Bytes("label", 5));
    EXPECT_EQ(buffers[2], Hex("09090909"));
    EXPECT_EQ(buffers[3].front(), 1);
    EXPECT_EQ(buffers[3].back(), 32);
}

TEST(CP11ObjBase, SensitiveValueAndSm2Coordinates)
{
    auto object = MakeRichObject(true);
    uint8_t value[4];
    CK_ATTRIBUTE read = Attr(CKA_VALUE, value, sizeof value);
    // The same CKA_VALUE is readable in the test above; the object differs just in its
    // CKA_SENSITIVE flag.
    EXPECT_EQ(object->GetAttributeValue(&read, 1), CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(read.ulValueLen, CK_UNAVAILABLE_INFORMATION);

    uint8_t y[32];
    CK_ATTRIBUTE readY = Attr(CKA_SM2_Y, y, sizeof y);
    ASSERT_EQ(object->GetAttributeValue(&readY, 1), CKR_OK);
    EXPECT_EQ(y[0], 33);
    EXPECT_EQ(y[31], 64);
    // One byte too few for a coordinate: nothing less than the full 32 is accepted, and the needed
    // length is reported.
    CK_ATTRIBUTE shortY = Attr(CKA_SM2_Y, y, 31);
    EXPECT_EQ(object->GetAttributeValue(&shortY, 1), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(shortY.ulValueLen, 32u);

    // Without CKA_MODULUS the call stops at that entry.
    CP11Obj_Data plain(1);
    ASSERT_EQ(plain.InitDefaultAttributes(), CKR_OK);
    uint8_t label[4];
    // The 77 is a marker. It must come back unchanged, which proves the second entry was not
    // reached; label has just 4 bytes and could not hold that much.
    CK_ATTRIBUTE tmpl[] = {Attr(CKA_SM2_X, y, sizeof y), Attr(CKA_LABEL, label, 77)};
    EXPECT_EQ(plain.GetAttributeValue(tmpl, 2), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(tmpl[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(tmpl[1].ulValueLen, 77u);
    // A length query for a coordinate gets the fixed answer of 32 even though there is no point to
    // read from.
    CK_ATTRIBUTE lengthOnly = Attr(CKA_SM2_X, nullptr, 0);
    EXPECT_EQ(plain.GetAttributeValue(&lengthOnly, 1), CKR_OK);
    EXPECT_EQ(lengthOnly.ulValueLen, 32u);
}

TEST(CP11ObjBase, SetAttributesAddsUnknownTypesAndRefreshesFlags)
{
    CP11Obj_Data object(1);
    const char label[] = "x";
    CK_ATTRIBUTE labelOnly = Attr(CKA_LABEL, label, 1);
    // Before InitDefaultAttributes an object accepts no template at all.
    EXPECT_EQ(object.SetAttributes(&labelOnly, 1), CKR_TEMPLATE_INCOMPLETE);

    ASSERT_EQ(object.InitDefaultAttributes(), CKR_OK);
    EXPECT_FALSE(object.IsTokenObject());
    EXPECT_FALSE(object.IsPrivate());
    const uint8_t vendor[2] = {0xAB, 0xCD};
    // CKA_TOKEN and CKA_PRIVATE exist already and are overwritten, which must also update the
    // answers of IsTokenObject and IsPrivate. The third type is not among the defaults and is
    // added.
    CK_ATTRIBUTE tmpl[] = {Attr(CKA_TOKEN, &kYes, 1), Attr(CKA_PRIVATE, &kYes, 1), Attr(0x80001234UL, vendor, 2)};
    ASSERT_EQ(object.SetAttributes(tmpl, 3), CKR_OK);
    EXPECT_TRUE(object.IsTokenObject());
    EXPECT_TRUE(object.IsPrivate());
    ASSERT_NE(object.GetAttr(0x80001234UL), nullptr);

    // A bad entry stops the call; the earlier ones stay applied.
    CK_ATTRIBUTE bad[] = {Attr(CKA_LABEL, label, 1), Attr(CKA_ID, nullptr, 4)};
    EXPECT_EQ(object.SetAttributes(bad, 2), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(object.GetAttr(CKA_LABEL)->GetValueLen(), 1u);
}

// CKA_CHECK_VALUE starts as an optional attribute, held outside GetAttributes. SetAttributes
// stores a second copy among the main attributes, and GetAttr has to prefer that copy or it would
// return the untouched optional one.
TEST(CP11ObjBase, TemplateCopyOfAnOptionalTypeIsFoundFirst)
{
    CP11Obj_Cert cert(1);
    ASSERT_EQ(cert.InitDefaultAttributes(), CKR_OK);
    EXPECT_EQ(cert.GetAttributes().count(CKA_CHECK_VALUE), 0u);
    const uint8_t check[3] = {1, 2, 3};
    CK_ATTRIBUTE tmpl = Attr(CKA_CHECK_VALUE, check, 3);
    ASSERT_EQ(cert.SetAttributes(&tmpl, 1), CKR_OK);
    EXPECT_EQ(cert.GetAttributes().count(CKA_CHECK_VALUE), 1u);
    EXPECT_EQ(cert.GetAttr(CKA_CHECK_VALUE)->GetValueLen(), 3u);
}

TEST(CP11ObjBase, MechanismObjectTakesItsClassFromTheTemplate)
{
    CP11Obj_Mech mech(1);
    ASSERT_EQ(mech.InitDefaultAttributes(), CKR_OK);
    // The default is a mechanism type with an empty value and no CKA_CLASS, so GetAttr for the
    // class returns null until a template supplies it.
    EXPECT_EQ(mech.GetAttr(CKA_MECHANISM_TYPE)->GetValueLen(), 0u);
    EXPECT_EQ(mech.GetAttr(CKA_CLASS), nullptr);
    const CK_OBJECT_CLASS cls = CKO_MECHANISM;
    const CK_MECHANISM_TYPE type = CKM_SHA256;
    CK_ATTRIBUTE tmpl[] = {Attr(CKA_CLASS, &cls, sizeof cls), Attr(CKA_MECHANISM_TYPE, &type, sizeof type)};
    ASSERT_EQ(mech.SetAttributes(tmpl, 2), CKR_OK);
    EXPECT_EQ(mech.GetAttr(CKA_CLASS)->GetULong(), CKO_MECHANISM);
    EXPECT_EQ(mech.GetAttr(CKA_MECHANISM_TYPE)->GetULong(), CKM_SHA256);
    EXPECT_FALSE(mech.IsTokenObject());
}

TEST(CP11ObjBase, SetAttributeValuesStopsAtReadOnlyAndUnknownTypes)
{
    CP11Obj_Cert cert(1);
    ASSERT_EQ(cert.InitDefaultAttributes(), CKR_OK);
    const char label[] = "new";
    const CK_ULONG category = 2;
    // Entries are applied one by one with no rollback: the label is already changed when the
    // read-only category ends the call.
    CK_ATTRIBUTE tmpl[] = {Attr(CKA_LABEL, label, 3), Attr(CKA_CERTIFICATE_CATEGORY, &category, 8)};
    EXPECT_EQ(cert.SetAttributeValues(tmpl, 2), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(Bytes(cert.GetAttr(CKA_LABEL)->GetValue(), 3), Bytes(label, 3));

    // Unlike SetAttributes, SetAttributeValues does not add types; one that the object does not
    // hold is an error.
    CK_ATTRIBUTE unknown = Attr(CKA_APPLICATION, label, 3);
    EXPECT_EQ(cert.SetAttributeValues(&unknown, 1), CKR_TEMPLATE_INCOMPLETE);
    EXPECT_EQ(cert.SetAttributeValues(nullptr, 1), CKR_ARGUMENTS_BAD);

    // An optional attribute changes in place and stays unstored.
    const uint8_t check[2] = {5, 6};
    CK_ATTRIBUTE optional = Attr(CKA_CHECK_VALUE, check, 2);
    EXPECT_EQ(cert.SetAttributeValues(&optional, 1), CKR_OK);
    EXPECT_EQ(cert.GetAttr(CKA_CHECK_VALUE)->GetValueLen(), 2u);
    EXPECT_EQ(cert.GetAttributes().count(CKA_CHECK_VALUE), 0u);
}

TEST(CP11ObjBase, MatchUsesMainAttributesOnly)
{
    CP11Obj_Cert cert(1);
    ASSERT_EQ(cert.InitDefaultAttributes(), CKR_OK);
    const uint8_t four[4] = {1, 0, 0, 0};
    // The stored class has four bytes and the search below gives eight, so this match rests on the
    // widening rule from EqualsTable, with the certificate as the stored side.
    ASSERT_EQ(cert.SetAttributeValue(CKA_CLASS, four, 4), CKR_OK); // as read back from a record

    CP11ObjBase search(1);
    const CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE byClass = Attr(CKA_CLASS, &cls, sizeof cls);
    ASSERT_EQ(search.ResetAttributes(&byClass, 1), CKR_OK);
    EXPECT_TRUE(cert.Match(search));

    const CK_OBJECT_CLASS other = CKO_DATA;
    CK_ATTRIBUTE byOther = Attr(CKA_CLASS, &other, sizeof other);
    ASSERT_EQ(search.ResetAttributes(&byOther, 1), CKR_OK);
    EXPECT_FALSE(cert.Match(search));

    const CK_ULONG category = 0;
    // GetAttr would find this optional attribute on the certificate, but Match does not consult
    // it, so the search fails whatever the value.
    CK_ATTRIBUTE byOptional = Attr(CKA_CERTIFICATE_CATEGORY, &category, sizeof category);
    ASSERT_EQ(search.ResetAttributes(&byOptional, 1), CKR_OK);
    EXPECT_FALSE(cert.Match(search));

    // A search without attributes sets no condition, so it matches.
    CP11ObjBase empty(1);
    EXPECT_TRUE(cert.Match(empty));
}

TEST(CP11ObjBase, SetHandleLimitsTokenObjects)
{
    CP11Obj_Data object(1);
    // A handle cannot be set until the defaults exist.
    EXPECT_EQ(object.SetHandle(5), CKR_GENERAL_ERROR);
    ASSERT_EQ(object.InitDefaultAttributes(), CKR_OK);
    EXPECT_EQ(object.SetHandle(65535), CKR_OK);
    EXPECT_EQ(object.SetHandle(0x60000001), CKR_OK);
    // Once the object is a token object, 65535 is refused and 65534 still accepted; as a session
    // object it took 65535 and far larger handles.
    ASSERT_EQ(object.SetAttributeValue(CKA_TOKEN, &kYes, 1), CKR_OK);
    EXPECT_EQ(object.SetHandle(65535), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(object.SetHandle(65534), CKR_OK);
    EXPECT_EQ(object.GetHandle(), 65534u);
}

TEST(CP11ObjBase, AddAttributesAndFindInTemplate)
{
    CP11Obj_Data object(1);
    ASSERT_EQ(object.InitDefaultAttributes(), CKR_OK);
    EXPECT_EQ(object.InitDefaultAttributes(), CKR_GENERAL_ERROR); // every type exists already
    EXPECT_EQ(object.AddAttributes(nullptr, 1), CKR_ARGUMENTS_BAD);
    CP11ObjBase base(1);
    // The base class has no defaults of its own. A plain CP11ObjBase is still usable as a search
    // object, filled through ResetAttributes.
    EXPECT_EQ(base.InitDefaultAttributes(), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(base.GetTypeName(), "Obj_base");

    const char label[] = "abc";
    // Both entries point at the same bytes, so it is the length of 3 that shows the label was
    // found and not the ID. The result refers to the template's own buffer, which must outlive it.
    CK_ATTRIBUTE tmpl[] = {Attr(CKA_ID, label, 1), Attr(CKA_LABEL, label, 3)};
    CK_ATTRIBUTE found{};
    ASSERT_TRUE(CP11ObjBase::FindInTemplate(tmpl, 2, CKA_LABEL, &found));
    EXPECT_EQ(found.pValue, label);
    EXPECT_EQ(found.ulValueLen, 3u);
    EXPECT_FALSE(CP11ObjBase::FindInTemplate(tmpl, 2, CKA_VALUE, &found));
    EXPECT_FALSE(CP11ObjBase::FindInTemplate(tmpl, 0, CKA_LABEL, &found));
    // A null result pointer gives false even though the type is present.
    EXPECT_FALSE(CP11ObjBase::FindInTemplate(tmpl, 2, CKA_LABEL, nullptr));
}

} // namespace
