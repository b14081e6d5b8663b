/*
 * Holds a public key whose numbers arrive as attributes, writes it to a token, and uses it to
 * verify, recover or encrypt. The RSA verify and recover calls share Recover, which opens a
 * signature into a block as long as the modulus; they differ in what they compare or hand back. An
 * SM2 key keeps its curve point in CKA_MODULUS, and encryption with it is done by the token. Both
 * write paths check the attributes, then pick a key file, then import. The RSA operations need a
 * loaded modulus and fail while its length is 0.
 */
#include "objects/CP11Obj_RSAPubKey.h"

#include <cstring>

#include "drivers/CTokenBase.h"
#include "objects/DefaultAttributeTemplate.h"
#include "objects/IObjectSlot.h"
#include "store/CStoreBase.h"

namespace {

using namespace DefaultAttributeTemplate;

constexpr CK_OBJECT_CLASS kClass = CKO_PUBLIC_KEY;
constexpr CK_KEY_TYPE kKeyType = CKK_RSA;
constexpr uint8_t kNoFile = CP11AsymKeyObj::kNoKeyFile;
// An uncompressed point on SM2's 256-bit curve: one lead byte and two 32-byte coordinates, 1 + 64
// = 65.
constexpr CK_ULONG kSm2PointLength = 65;

const CK_ATTRIBUTE kTemplate[] = {
    Row(CKA_CLASS, &kClass, sizeof kClass),
    Bool(CKA_TOKEN, false),
    Bool(CKA_PRIVATE, false),
    Bool(CKA_MODIFIABLE, true),
    Empty(CKA_LABEL),
    Row(CKA_KEY_TYPE, &kKeyType, sizeof kKeyType),
    Empty(CKA_ID),
    Empty(CKA_START_DATE),
    Empty(CKA_END_DATE),
    Bool(CKA_DERIVE, false),
    Bool(CKA_LOCAL, false),
    Empty(CKA_SUBJECT),
    Bool(CKA_ENCRYPT, true),
    Bool(CKA_VERIFY, true),
    Bool(CKA_VERIFY_RECOVER, true),
    Bool(CKA_WRAP, true),
    Empty(CKA_MODULUS),
    Empty(CKA_MODULUS_BITS),
    Empty(CKA_PUBLIC_EXPONENT),
    Bool(CKA_TRUSTED, true),
    Empty(CKA_CONTAINER_NAME),
    Row(CKA_KEY_FILE_INDEX, &kNoFile, sizeof kNoFile),
};

const CK_ATTRIBUTE kOptional[] = {
    Empty(CKA_WRAP_TEMPLATE),
};

// Returns length itself when every byte is zero, and 0 for no bytes without touching data. 00 00
// 12 34 gives 2.
CK_ULONG LeadingZeros(const uint8_t *data, CK_ULONG length)
{
    CK_ULONG n = 0;
    while (n < length && data[n] == 0)
        ++n;
    return n;
}

} // namespace

CP11Obj_RSAPubKey::CP11Obj_RSAPubKey(CK_SLOT_ID slotId, uint8_t keyFileIndex) : CP11AsymKeyObj(slotId, keyFileIndex)
{
    SetTypeName("RSA Public Key Object");
    AddOptionalAttributes(kOptional, sizeof kOptional / sizeof kOptional[0]);
}

CK_RV CP11Obj_RSAPubKey::InitDefaultAttributes()
{
    return AddAttributes(kTemplate, sizeof kTemplate / sizeof kTemplate[0]);
}

CK_RV CP11Obj_RSAPubKey::WriteRsaKeyToToken()
{
    if (!HasValue(CKA_MODULUS) || !HasValue(CKA_PUBLIC_EXPONENT))
        return CKR_TEMPLATE_INCONSISTENT;
    // Must run before GetModulusBytes and GetExponentBytes below, which hand out the numbers
    // loaded here.
    CK_RV rv = SetModulusFromAttr();
    if (rv == CKR_OK)
        rv = SetExponentFromAttr();
    if (rv != CKR_OK)
        return rv;
    IObjectSlot *slot = Slot();
    if (!slot)
        return CKR_GENERAL_ERROR;
    CStoreBase *store = slot->GetStore();
    if (!store)
        return CKR_TOKEN_NOT_PRESENT;
    uint8_t index = kNoKeyFile;
    rv = ChooseKeyFile(*slot, false, &index);
    if (rv != CKR_OK)
        return rv;
    SecureBytes n, e;
    if (!GetModulusBytes(&n) || !GetExponentBytes(&e))
        return CKR_HOST_MEMORY;
    return store->ImportRsaPublicKey(index, n.data(), n.size(), e.data(), e.size());
}

CK_RV CP11Obj_RSAPubKey::WriteSm2KeyToToken()
{
    if (!HasValue(CKA_MODULUS))
        return CKR_TEMPLATE_INCONSISTENT;
    // A point the record cannot hold would be written, and then fail every
    // later load of the token's objects.
    if (!HasSm2Point())
        return CKR_ATTRIBUTE_VALUE_INVALID;
    IObjectSlot *slot = Slot();
    if (!slot)
        return CKR_SLOT_ID_INVALID;
    CTokenBase *token = slot->GetToken();
    if (!token)
        return CKR_TOKEN_NOT_PRESENT;
    uint8_t index = kNoKeyFile;
    // The flag is true for an SM2 key; the RSA write passes false.
    CK_RV rv = ChooseKeyFile(*slot, true, &index);
    if (rv != CKR_OK)
        return rv;
    const CP11ObjAttr *point = GetAttr(CKA_MODULUS);
    return token->ImportSm2PublicKey(index, point->GetValue(), point->GetValueLen());
}

bool CP11Obj_RSAPubKey::PublicOperation(const uint8_t *in, CK_ULONG length, uint8_t *out, CK_ULONG *outLength)
{
    if (!outLength)
        return false;
    const CK_ULONG k = GetModulusLength();
    // The room is checked before RunPublic because the result fills k bytes: with a 256-byte
    // modulus, an *outLength of 128 fails. Unlike Deliver, a failure here leaves *outLength as it
    // was and does not report the length needed.
    if (k == 0 || !out || *outLength < k || !RunPublic(in, length, out))
        return false;
    *outLength = k;
    return true;
}

bool CP11Obj_RSAPubKey::Recover(const uint8_t *signature, CK_ULONG signatureLength, SecureBytes *block)
{
    const CK_ULONG k = GetModulusLength();
    if (k == 0)
        return false;
    // The block needs its full size before RunPublic writes through the raw pointer.
    block->assign(k, 0);
    return RunPublic(signature, signatureLength, block->data());
}

CK_RV CP11Obj_RSAPubKey::VerifyRaw(const uint8_t *signature, CK_ULONG signatureLength, const uint8_t *data,
                                   CK_ULONG dataLength)
{
    if (!data && dataLength)
        return CKR_ARGUMENTS_BAD;
    SecureBytes block;
    if (!Recover(signature, signatureLength, &block))
        return CKR_SIGNATURE_INVALID;
    // Both sides are stripped, so a caller may pass the number with or without its zero padding:
    // block 00 00 12 34 matches data 00 12 34, as 4 - 2 equals 3 - 1 and the bytes 12 34 agree.
    const CK_ULONG skipBlock = LeadingZeros(block.data(), block.size());
    const CK_ULONG skipData = dataLength ? LeadingZeros(data, dataLength) : 0;
    if (block.size() - skipBlock != dataLength - skipData)
        return CKR_DATA_LEN_RANGE;
    if (dataLength - skipData && std::memcmp(block.data() + skipBlock, data + skipData, dataLength - skipData) != 0)
        return CKR_SIGNATURE_INVALID;
    return CKR_OK;
}

CK_RV CP11Obj_RSAPubKey::VerifyPkcs1(const uint8_t *signature, CK_ULONG signatureLength, const uint8_t *data,
                                     CK_ULONG dataLength)
{
    if (!data && dataLength)
        return CKR_ARGUMENTS_BAD;
    const CK_ULONG k = GetModulusLength();
    // Three bytes are fixed (00, 01 and the 00 separator), so a 128-byte modulus takes at most 125
    // bytes of data. This also keeps the index of the separator below from running under 2.
    if (k == 0 || dataLength + 3 > k)
        return CKR_GENERAL_ERROR;
    SecureBytes expected(k, 0xFF);
    expected[0] = 0x00;
    expected[1] = 0x01;
    // With k = 256 and 51 data bytes the separator lands at 204, the data fills 205 to 255, and FF
    // remains at 2 to 203.
    expected[k - dataLength - 1] = 0x00;
    if (dataLength)
        std::memcpy(expected.data() + (k - dataLength), data, dataLength);
    SecureBytes block;
    if (!Recover(signature, signatureLength, &block))
        return CKR_GENERAL_ERROR;
    // Comparing against a rebuilt block, rather than parsing the recovered one, makes a deviation
    // anywhere in the padding fail just like one in the data.
    return block == expected ? CKR_OK : CKR_SIGNATURE_INVALID;
}

// Callers check outLength for null first; it is dereferenced on every path here.
CK_RV CP11Obj_RSAPubKey::Deliver(const uint8_t *data, CK_ULONG length, uint8_t *out, CK_ULONG *outLength)
{
    if (!out) {
        *outLength = length;
        return CKR_OK;
    }
    // The needed length goes back with the error, so the caller can retry with a larger buffer.
    if (*outLength < length) {
        *outLength = length;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (length)
        std::memcpy(out, data, length);
    *outLength = length;
    return CKR_OK;
}

CK_RV CP11Obj_RSAPubKey::RecoverFullBlock(const uint8_t *signature, CK_ULONG signatureLength, uint8_t *out,
                                          CK_ULONG *outLength)
{
    if (!outLength)
        return CKR_ARGUMENTS_BAD;
    SecureBytes block;
    if (!Recover(signature, signatureLength, &block))
        return CKR_SIGNATURE_INVALID;
    return Deliver(block.data(), block.size(), out, outLength);
}

CK_RV CP11Obj_RSAPubKey::RecoverStripped(const uint8_t *signature, CK_ULONG signatureLength, uint8_t *out,
                                         CK_ULONG *outLength)
{
    if (!outLength)
        return CKR_ARGUMENTS_BAD;
    SecureBytes block;
    if (!Recover(signature, signatureLength, &block))
        return CKR_SIGNATURE_INVALID;
    // The stripped length is known only after the operation, so a length query with a null out
    // runs it too. A 256-byte block that starts 00 01 yields 255 bytes.
    const CK_ULONG skip = LeadingZeros(block.data(), block.size());
    return Deliver(block.data() + skip, block.size() - skip, out, outLength);
}

CK_RV CP11Obj_RSAPubKey::EncryptSm2(const uint8_t *in, CK_ULONG length, uint8_t *out, CK_ULONG *outLength)
{
    if (!in || !outLength)
        return CKR_DATA_INVALID;
    CTokenBase *token = Token();
    if (!token)
        return CKR_DEVICE_REMOVED;
    // The token is given a key file index along with the point, so a session object is refused.
    if (!IsTokenObject())
        return CKR_KEY_HANDLE_INVALID;
    const CP11ObjAttr *point = GetAttr(CKA_MODULUS);
    if (!point || point->GetValueLen() != kSm2PointLength)
        return CKR_DATA_INVALID;
    return token->Sm2Encrypt(GetKeyFileIndex(), point->GetValue(), in, length, out, outLength);
}
