/*
 * Keeps the attributes of a PKCS#11 object, answers reads, changes and searches on them, and turns
 * a token object into a flat record and back. Attributes live in two maps: main_ is what Match,
 * the flags and the record work on, while optional_ is reached only through GetAttr, after main_.
 * RefreshFlags derives private_ and token_ from main_, so code that changes main_ has to run it
 * afterwards. An object needs its attributes in place first: SetAttributes and SetHandle refuse an
 * empty main_, and LoadWith needs CKA_TOKEN and CKA_PRIVATE to exist.
 */
#include "objects/CP11ObjBase.h"

#include <cstring>
#include <new>
#include <vector>

#include "objects/AttributeReadMarks.h"
#include "objects/IntegerAttributes.h"
#include "objects/ObjectRecord.h"
#include "objects/TemplateValue.h"

namespace {

// Both limits are exclusive: SerialiseWith accepts at most 254 attributes and a computed bound of
// at most 65535 bytes.
constexpr CK_ULONG kMaxRecordAttributes = 255;
constexpr CK_ULONG kMaxRecordSize = 65536;
// Integers take 4 bytes in a record whatever width they have in memory, so the record does not
// depend on the size of CK_ULONG.
constexpr CK_ULONG kIntegerRecordLength = 4;
constexpr CK_ULONG kSm2CoordinateLength = 32;
// Records carry a 16-bit handle; 65534 is the highest one SetHandle takes for a token object.
constexpr CK_OBJECT_HANDLE kFirstInvalidTokenHandle = 65535;

bool IsStandardLeftOut(CK_ATTRIBUTE_TYPE type)
{
    // LoadWith sets both itself, CKA_TOKEN to true and CKA_PRIVATE from its isPublic argument, so
    // the record need not carry them.
    return type == CKA_TOKEN || type == CKA_PRIVATE;
}

bool IsPrivateComponent(CK_ATTRIBUTE_TYPE type)
{
    // PKCS#11 numbers the private exponent, the two primes, the two CRT exponents and the
    // coefficient without a gap, 0x123 to 0x128, so one range covers all six.
    return type >= CKA_PRIVATE_EXPONENT && type <= CKA_COEFFICIENT;
}

// Any CK_BBOOL but 0 is true, as the creation and attribute rules read it:
// an object made private with 0xFF must not land in the public zone.
bool FirstByteIsTrue(const CP11ObjAttr *attribute)
{
    return attribute->GetValueLen() > 0 && attribute->GetValue()[0] != 0;
}

} // namespace

// The integer test here has to agree with the one Load hands to LoadWith: a type written as raw
// bytes but read as an integer would be cut to 4 bytes, or refused when shorter.
const CP11ObjBase::RecordRules CP11ObjBase::kStandardRecord = {IsStandardLeftOut, IsIntegerAttributeType};

CP11ObjBase::CP11ObjBase(CK_SLOT_ID slotId) : slotId_(slotId) {}

CP11ObjBase::~CP11ObjBase() = default;

CK_RV CP11ObjBase::InitDefaultAttributes()
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// Adds copies of the entries and never overwrites: a type already in the map, or given twice in
// the template, ends with CKR_GENERAL_ERROR. Entries added before a failure stay in the map.
CK_RV CP11ObjBase::AddTo(AttributeMap &map, const CK_ATTRIBUTE *pTemplate, CK_ULONG count)
{
    if (!pTemplate || count == 0)
        return CKR_ARGUMENTS_BAD;
    for (CK_ULONG i = 0; i < count; ++i) {
        std::unique_ptr<CP11ObjAttr> attribute(new (std::nothrow) CP11ObjAttr());
        if (!attribute)
            return CKR_HOST_MEMORY;
        CK_RV rv = attribute->SetFromAttribute(&pTemplate[i]);
        if (rv != CKR_OK)
            return rv;
        if (!map.emplace(pTemplate[i].type, std::move(attribute)).second)
            return CKR_GENERAL_ERROR;
    }
    return CKR_OK;
}

CK_RV CP11ObjBase::AddAttributes(const CK_ATTRIBUTE *pTemplate, CK_ULONG count)
{
    CK_RV rv = AddTo(main_, pTemplate, count);
    if (rv == CKR_OK)
        RefreshFlags();
    return rv;
}

CK_RV CP11ObjBase::AddOptionalAttributes(const CK_ATTRIBUTE *pTemplate, CK_ULONG count)
{
    // These attributes can be read and changed through GetAttr, but they are not matched in
    // searches, not written to the record and not seen by RefreshFlags.
    return AddTo(optional_, pTemplate, count);
}

void CP11ObjBase::ClearAttributes()
{
    // The flags keep their last values, since RefreshFlags leaves a flag alone when its attribute
    // is missing.
    main_.clear();
}

CK_RV CP11ObjBase::ResetAttributes(const CK_ATTRIBUTE *pTemplate, CK_ULONG count)
{
    // Clearing has to come first, as AddTo refuses a type that is already there. If the new
    // template then fails, the old attributes are gone.
    ClearAttributes();
    return AddAttributes(pTemplate, count);
}

CP11ObjAttr *CP11ObjBase::GetAttr(CK_ATTRIBUTE_TYPE type)
{
    // Goes through the const version so that both share one lookup order; the cast only gives back
    // the write access this non-const object already has.
    return const_cast<CP11ObjAttr *>(static_cast<const CP11ObjBase *>(this)->GetAttr(type));
}

const CP11ObjAttr *CP11ObjBase::GetAttr(CK_ATTRIBUTE_TYPE type) const
{
    // An entry in main_ hides one of the same type in optional_.
    auto it = main_.find(type);
    if (it != main_.end())
        return it->second.get();
    it = optional_.find(type);
    return it != optional_.end() ? it->second.get() : nullptr;
}

void CP11ObjBase::RefreshFlags()
{
    auto it = main_.find(CKA_PRIVATE);
    if (it != main_.end())
        private_ = FirstByteIsTrue(it->second.get()) ? 1 : 0;
    it = main_.find(CKA_TOKEN);
    if (it != main_.end())
        token_ = FirstByteIsTrue(it->second.get()) ? 1 : 0;
    // A key that stopped being sensitive was not always sensitive, and one
    // that became extractable was not never extractable.
    const auto clearWhen = [this](CK_ATTRIBUTE_TYPE history, CK_ATTRIBUTE_TYPE now, bool breaks) {
        // The parameter breaks is the present value that ends the history. With
        // CKA_ALWAYS_SENSITIVE true and CKA_SENSITIVE 0, the history turns false, and setting
        // CKA_SENSITIVE again does not bring it back. Nothing happens unless both attributes
        // exist.
        auto h = main_.find(history), n = main_.find(now);
        if (h != main_.end() && n != main_.end() && FirstByteIsTrue(h->second.get()) &&
            FirstByteIsTrue(n->second.get()) == breaks) {
            const CK_BBOOL no = CK_FALSE;
            // The result can be ignored: the history value holds at least one byte here, so
            // writing one byte needs no allocation.
            h->second->SetValue(&no, sizeof no);
        }
    };
    clearWhen(CKA_ALWAYS_SENSITIVE, CKA_SENSITIVE, false);
    clearWhen(CKA_NEVER_EXTRACTABLE, CKA_EXTRACTABLE, true);
}

// Overwrites or adds in main_ only. A new attribute gets its value before it enters the map, so a
// failure adds nothing. The flags are left to the caller; SetAttributes and LoadWith refresh them
// once after their loops.
CK_RV CP11ObjBase::PutValue(CK_ATTRIBUTE_TYPE type, const void *value, CK_ULONG length)
{
    auto it = main_.find(type);
    if (it != main_.end())
        return it->second->SetValue(value, length);
    std::unique_ptr<CP11ObjAttr> attribute(new (std::nothrow) CP11ObjAttr());
    if (!attribute)
        return CKR_HOST_MEMORY;
    attribute->SetType(type);
    CK_RV rv = attribute->SetValue(value, length);
    if (rv != CKR_OK)
        return rv;
    if (!main_.emplace(type, std::move(attribute)).second)
        return CKR_GENERAL_ERROR;
    return CKR_OK;
}

// With existing true, a type the object lacks is refused by SetAttributeValue; with false it is
// added by PutValue.
CK_RV CP11ObjBase::PutCallerValue(const CK_ATTRIBUTE &entry, bool existing)
{
    // A template-valued attribute keeps a flat copy, not the caller's
    // pointers.
    const void *value = entry.pValue;
    CK_ULONG length = entry.ulValueLen;
    std::vector<uint8_t> flat;
    if (IsTemplateAttribute(entry.type)) {
        CK_RV rv = FlattenTemplate(entry.pValue, entry.ulValueLen, &flat);
        if (rv != CKR_OK)
            return rv;
        // The vector lives until the return below, by which time SetValue has made its own copy.
        // An empty result has length 0 and empties the attribute, whatever data() returns.
        value = flat.data();
        length = flat.size();
    }
    return existing ? SetAttributeValue(entry.type, value, length) : PutValue(entry.type, value, length);
}

CK_RV CP11ObjBase::SetAttributes(const CK_ATTRIBUTE *pTemplate, CK_ULONG count)
{
    if (main_.empty())
        return CKR_TEMPLATE_INCOMPLETE;
    if (!pTemplate && count)
        return CKR_ARGUMENTS_BAD;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_RV rv = PutCallerValue(pTemplate[i], false);
        if (rv != CKR_OK) {
            // Entries before the failed one stay changed, so the flags must follow them on this
            // path too.
            RefreshFlags();
            return rv;
        }
    }
    RefreshFlags();
    return CKR_OK;
}

// Looks only at the attributes the template names, so an empty template matches every object. The
// stored attribute has to be the one Equals is called on, because it accepts an 8-byte integer
// against a 4-byte one in that direction only.
bool CP11ObjBase::Match(const CP11ObjBase &templateObject) const
{
    for (const auto &[type, wanted] : templateObject.main_) {
        auto it = main_.find(type);
        if (it == main_.end() || !it->second->Equals(*wanted))
            return false;
    }
    return true;
}

CK_RV CP11ObjBase::SetHandle(CK_OBJECT_HANDLE handle)
{
    if (main_.empty())
        return CKR_GENERAL_ERROR;
    if (IsTokenObject() && handle >= kFirstInvalidTokenHandle)
        return CKR_ARGUMENTS_BAD;
    handle_ = handle;
    return CKR_OK;
}

// A bad entry does not end the loop: its trouble goes into marks, the remaining entries are still
// answered, and Result gives the code for the whole call. The one early return is a request for an
// SM2 coordinate when CKA_MODULUS is missing.
CK_RV CP11ObjBase::GetAttributeValue(CK_ATTRIBUTE *pTemplate, CK_ULONG count) const
{
    if (!pTemplate && count)
        return CKR_ARGUMENTS_BAD;
    const CP11ObjAttr *extractableAttr = GetAttr(CKA_EXTRACTABLE);
    const CP11ObjAttr *sensitiveAttr = GetAttr(CKA_SENSITIVE);
    // An object without these attributes counts as extractable and not sensitive, so its CKA_VALUE
    // can be read.
    bool extractable = extractableAttr ? extractableAttr->GetBool() : true;
    bool sensitive = sensitiveAttr ? sensitiveAttr->GetBool() : false;

    AttributeReadMarks marks;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE &entry = pTemplate[i];
        const CP11ObjAttr *attribute = GetAttr(entry.type);
        if (attribute) {
            if (IsIntegerAttributeType(entry.type)) {
                if (!CopyAttributeULong(entry, attribute->GetValue(), attribute->GetValueLen()))
                    marks.MarkTooSmall();
            } else if (IsTemplateAttribute(entry.type)) {
                if (!CopyTemplateAttribute(entry, attribute->GetValue(), attribute->GetValueLen()))
                    marks.MarkTooSmall();
            } else if (IsPrivateComponent(entry.type) || (entry.type == CKA_VALUE && (sensitive || !extractable))) {
                // Private components are withheld whatever the flags say. With CKA_SENSITIVE 0 and
                // CKA_EXTRACTABLE 1, CKA_VALUE is copied out but CKA_PRIME_1 still ends here.
                MarkAttributeUnavailable(entry);
                marks.MarkSensitive();
            } else if (!CopyAttributeBytes(entry, attribute->GetValue(), attribute->GetValueLen())) {
                marks.MarkTooSmall();
            }
            continue;
        }
        // Reached only when the object has no such attribute of its own. A null pValue is a size
        // query and gets 32 without a look at CKA_MODULUS.
        if (entry.type == CKA_SM2_X || entry.type == CKA_SM2_Y) {
            if (entry.pValue) {
                // The public point 04 || X || Y lives in CKA_MODULUS.
                const CP11ObjAttr *modulus = GetAttr(CKA_MODULUS);
                if (!modulus) {
                    entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                    return CKR_ATTRIBUTE_TYPE_INVALID;
                }
                if (entry.ulValueLen >= kSm2CoordinateLength) {
                    uint8_t point[1 + 2 * kSm2CoordinateLength] = {};
                    // At most 65 bytes are taken; a shorter modulus leaves the rest of the point
                    // zero.
                    CK_ULONG have = modulus->GetValueLen() < sizeof point ? modulus->GetValueLen() : sizeof point;
                    if (have)
                        std::memcpy(point, modulus->GetValue(), have);
                    // Offset 0 holds the 04 byte, so X is bytes 1 to 32 and Y is bytes 33 to 64.
                    CK_ULONG start = entry.type == CKA_SM2_X ? 1 : 1 + kSm2CoordinateLength;
                    std::memcpy(entry.pValue, point + start, kSm2CoordinateLength);
                } else {
                    marks.MarkTooSmall();
                }
            }
            // The size is reported for a query, a finished copy and a short buffer alike.
            entry.ulValueLen = kSm2CoordinateLength;
            continue;
        }
        // A type the object lacks has no value, not an empty one.
        entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        marks.MarkTypeInvalid();
    }
    return marks.Result();
}

// Changes an attribute in either map but never adds one. The flags are refreshed on each call, so
// a new CKA_PRIVATE or CKA_SENSITIVE takes effect at once.
CK_RV CP11ObjBase::SetAttributeValue(CK_ATTRIBUTE_TYPE type, const void *value, CK_ULONG length)
{
    CP11ObjAttr *attribute = GetAttr(type);
    if (!attribute)
        return CKR_TEMPLATE_INCOMPLETE;
    CK_RV rv = attribute->SetValue(value, length);
    RefreshFlags();
    return rv;
}

CK_RV CP11ObjBase::SetAttributeValues(const CK_ATTRIBUTE *pTemplate, CK_ULONG count)
{
    if (!pTemplate || count == 0)
        return CKR_ARGUMENTS_BAD;
    // Entries apply in turn and the first refusal ends the loop, so those before it stay changed.
    for (CK_ULONG i = 0; i < count; ++i) {
        if (pTemplate[i].type == CKA_CERTIFICATE_CATEGORY)
            return CKR_ATTRIBUTE_READ_ONLY;
        CK_RV rv = PutCallerValue(pTemplate[i], true);
        if (rv != CKR_OK)
            return rv;
    }
    return CKR_OK;
}

bool CP11ObjBase::FindInTemplate(const CK_ATTRIBUTE *pTemplate, CK_ULONG count, CK_ATTRIBUTE_TYPE type,
                                 CK_ATTRIBUTE *out)
{
    if (!pTemplate || count == 0 || !out)
        return false;
    // The first entry of the type wins. The copy in out shares the template's pValue, so it is
    // usable only as long as the template's data.
    for (CK_ULONG i = 0; i < count; ++i) {
        if (pTemplate[i].type == type) {
            *out = pTemplate[i];
            return true;
        }
    }
    return false;
}

bool CP11ObjBase::ReadRecordHandle(const uint8_t *bytes, CK_ULONG length, uint16_t *handle)
{
    return ObjectRecord::ReadHandle(bytes, length, handle);
}

bool CP11ObjBase::FindInRecord(const uint8_t *bytes, CK_ULONG length, CK_ATTRIBUTE_TYPE type, CK_ATTRIBUTE *out)
{
    return ObjectRecord::Find(bytes, length, type, out);
}

bool CP11ObjBase::Serialise(const uint8_t **data, CK_ULONG *length, int flag)
{
    (void)flag;
    return SerialiseWith(kStandardRecord, data, length);
}

// Works in two passes: the first adds up an upper bound and refuses oversized objects, the second
// writes into record_ allocated once at that size. Session objects have no record and give false.
bool CP11ObjBase::SerialiseWith(const RecordRules &rules, const uint8_t **data, CK_ULONG *length)
{
    if (!data || !length || !IsTokenObject() || main_.size() >= kMaxRecordAttributes)
        return false;
    // The bound counts the entries left out too. An integer held in fewer
    // than 4 bytes is still written as 4, zero-extended.
    CK_ULONG bound = ObjectRecord::kHeaderSize;
    for (const auto &[type, attribute] : main_) {
        CK_ULONG valueLength = attribute->GetValueLen();
        if (rules.isInteger(type) && valueLength < kIntegerRecordLength)
            valueLength = kIntegerRecordLength;
        bound += ObjectRecord::kEntryHeaderSize + valueLength;
        // Checked after each entry, not once at the end, so the sum stops growing as soon as it is
        // too large.
        if (bound >= kMaxRecordSize)
            return false;
    }

    record_.assign(bound, 0);
    uint8_t *at = record_.data();
    ObjectRecord::PutHandle(at, handle_);
    CK_ULONG written = ObjectRecord::kHeaderSize;
    for (const auto &[type, attribute] : main_) {
        CK_ULONG valueLength = attribute->GetValueLen();
        // An empty attribute leaves no entry, so loading keeps whatever value the object already
        // had for that type.
        if (valueLength == 0 || rules.leftOut(type))
            continue;
        if (rules.isInteger(type)) {
            uint8_t value[kIntegerRecordLength] = {};
            // A 1-byte 05 becomes 05 00 00 00; of an 8-byte value only the first 4 bytes are kept.
            std::memcpy(value, attribute->GetValue(), valueLength < kIntegerRecordLength ? valueLength : kIntegerRecordLength);
            written += ObjectRecord::PutEntry(at + written, type, value, kIntegerRecordLength);
        } else {
            written += ObjectRecord::PutEntry(at + written, type, attribute->GetValue(), static_cast<uint32_t>(valueLength));
        }
    }
    *data = record_.data();
    *length = written;
    // The caller gets a pointer into record_, which the next serialisation overwrites. The length
    // is what was written, which can be less than the buffer's size.
    return true;
}

CK_RV CP11ObjBase::Load(bool isPublic, const uint8_t *bytes, CK_ULONG length)
{
    return LoadWith(IsIntegerAttributeType, isPublic, bytes, length);
}

// Entries are laid over the attributes the object already has. The handle is set last, so a record
// that fails part way changes attributes but not the handle.
CK_RV CP11ObjBase::LoadWith(bool (*isInteger)(CK_ATTRIBUTE_TYPE type), bool isPublic, const uint8_t *bytes,
                            CK_ULONG length)
{
    if (!bytes || length == 0)
        return CKR_ARGUMENTS_BAD;
    uint16_t handle = 0;
    if (!ObjectRecord::ReadHandle(bytes, length, &handle))
        return CKR_DATA_INVALID;
    CP11ObjAttr *token = GetAttr(CKA_TOKEN);
    CP11ObjAttr *privateAttr = GetAttr(CKA_PRIVATE);
    if (!token || !privateAttr)
        return CKR_TEMPLATE_INCOMPLETE;
    CK_RV rv = token->SetBool(true);
    if (rv == CKR_OK)
        rv = privateAttr->SetBool(!isPublic);
    if (rv != CKR_OK)
        return rv;

    ObjectRecord::Reader reader(bytes, length);
    ObjectRecord::Entry entry{};
    ObjectRecord::Step step;
    while ((step = reader.Next(&entry)) == ObjectRecord::Step::Entry) {
        CK_ULONG valueLength = entry.length;
        if (isInteger(entry.type)) {
            if (valueLength < kIntegerRecordLength) {
                rv = CKR_DATA_INVALID;
                break;
            }
            // Anything past the fourth byte of a longer integer is dropped.
            valueLength = kIntegerRecordLength;
        }
        // GetAttr also finds types in optional_, which are then updated in place; PutValue alone
        // would add a second entry in main_.
        if (CP11ObjAttr *attribute = GetAttr(entry.type))
            rv = attribute->SetValue(entry.value, valueLength);
        else
            rv = PutValue(entry.type, entry.value, valueLength);
        if (rv != CKR_OK)
            break;
    }
    // The loop also ends when the reader meets damage, with rv still CKR_OK, so the last step
    // tells a cut record from a complete one. An earlier error keeps its own code.
    if (rv == CKR_OK && step == ObjectRecord::Step::Damaged)
        rv = CKR_DATA_INVALID;
    // Runs before the error check so that the flags match the attributes even after a failed load.
    RefreshFlags();
    if (rv != CKR_OK)
        return rv;
    return SetHandle(handle);
}
