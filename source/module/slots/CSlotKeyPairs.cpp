// Key pairs: RSA in the module for session keys, RSA and SM2 on the token
// for token keys. A pair is always wholly on the token or wholly in the
// session.
#include <cstring>
#include <initializer_list>
#include <memory>

#include "drivers/CTokenBase.h"
#include "objects/CP11Obj_RSAPrvKey.h"
#include "objects/CP11Obj_RSAPubKey.h"
#include "objects/CSHA1Obj.h"
#include "objects/KeyOrigin.h"
#include "session/CSession.h"
#include "session/SessionHandle.h"
#include "slots/CSlot.h"
#include "slots/GeneratedKeyTemplate.h"
#include "slots/SlotEventCode.h"
#include "slots/SlotEventNotifier.h"
#include "store/CBuddyStore.h"

namespace {

// The widest public value a key file gives back.
constexpr uint64_t kReadBuffer = CP11AsymKeyObj::kMaxModulusLength;
constexpr uint64_t kSm2SecondBuffer = 100;
constexpr CK_ULONG kMinSoftBits = 512;
constexpr CK_ULONG kMaxSoftBits = 4096;
const uint8_t kDefaultExponent[] = {0x01, 0x00, 0x01};

// The module and the tokens make RSA keys with the exponent 65537 only:
// an absent or empty exponent asks for it, any other is refused rather
// than replaced in silence.
CK_RV CheckExponent(const CP11ObjBase &key)
{
    // The attribute is read as a big-endian number of any width. For example, 00 01 00 01 is
    // accepted: one leading zero is skipped and the three bytes left match. A value made of zeros
    // alone leaves no bytes to compare and is refused.
    const CP11ObjAttr *attr = key.GetAttr(CKA_PUBLIC_EXPONENT);
    if (!attr || attr->GetValueLen() == 0)
        return CKR_OK;
    const uint8_t *value = attr->GetValue();
    CK_ULONG at = 0;
    while (at < attr->GetValueLen() && value[at] == 0)
        ++at;
    const bool is65537 = attr->GetValueLen() - at == sizeof kDefaultExponent &&
                         std::memcmp(value + at, kDefaultExponent, sizeof kDefaultExponent) == 0;
    return is65537 ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
}

// A missing CKA_TOKEN counts as false, so a template that does not mention it asks for a session
// key.
bool IsSessionKey(const CP11ObjBase &key)
{
    const CP11ObjAttr *token = key.GetAttr(CKA_TOKEN);
    return !token || !token->GetBool();
}

// The private half is written only once the public half took the value. A failure can therefore
// leave the two halves different, and callers must give up the pair on any error instead of going
// on with it.
CK_RV SetBoth(CP11AsymKeyObj &publicKey, CP11AsymKeyObj &privateKey, CK_ATTRIBUTE_TYPE type, const void *value,
              CK_ULONG length)
{
    CK_RV rv = publicKey.SetAttributeValue(type, value, length);
    return rv == CKR_OK ? privateKey.SetAttributeValue(type, value, length) : rv;
}

// Both halves of a pair generated on the token: its public value and its key file.
CK_RV TakeKeyFile(CP11AsymKeyObj &publicKey, CP11AsymKeyObj &privateKey, uint8_t index, const uint8_t *modulus,
                  uint64_t length)
{
    // The public value goes in first, so the objects name a key file only after both of them hold
    // the value read from it. For SM2 the caller passes the point here, and it is kept under
    // CKA_MODULUS too.
    CK_RV rv = SetBoth(publicKey, privateKey, CKA_MODULUS, modulus, length);
    if (rv != CKR_OK)
        return rv;
    publicKey.SetKeyFileIndex(index);
    privateKey.SetKeyFileIndex(index);
    return CKR_OK;
}

// The modulus size asked for in the public template, an 8-byte integer.
bool ModulusBits(const CP11ObjBase &publicKey, CK_ULONG *bits)
{
    const CP11ObjAttr *attr = publicKey.GetAttr(CKA_MODULUS_BITS);
    // A value of another width counts as missing, and both generators then answer
    // CKR_TEMPLATE_INCONSISTENT.
    if (!attr || attr->GetValueLen() != sizeof(CK_ULONG))
        return false;
    *bits = attr->GetULong();
    return true;
}

// An absent attribute and one too short are treated alike. With moreThan at 1, a one-byte value
// does not count, which is how a container name is tested below.
bool HasValue(const CP11ObjBase &key, CK_ATTRIBUTE_TYPE type, CK_ULONG moreThan = 0)
{
    const CP11ObjAttr *attr = key.GetAttr(type);
    return attr && attr->GetValueLen() > moreThan;
}

// A token pair asked for without CKA_ID (pkcs11-tool does so by default)
// would find no container to join: a key with neither an ID nor a name of
// its own takes its other half's ID, else the SHA-1 of its public value.
CK_RV GiveMissingIds(CP11AsymKeyObj &publicKey, CP11AsymKeyObj &privateKey)
{
    // The public key is handled first, and its result feeds the second pass. If neither key has an
    // ID or a name, the public key gets the digest and the private key then copies it, so both end
    // up with the same ID. If only the private key has an ID, the public key copies that one.
    CP11AsymKeyObj *keys[] = {&publicKey, &privateKey};
    for (int i = 0; i < 2; ++i) {
        CP11AsymKeyObj &key = *keys[i];
        const CP11AsymKeyObj &other = *keys[1 - i];
        if (HasValue(key, CKA_ID) || HasValue(key, CKA_CONTAINER_NAME, 1))
            continue;
        const CP11ObjAttr *otherId = other.GetAttr(CKA_ID);
        CK_RV rv;
        if (otherId && otherId->GetValueLen()) {
            rv = key.SetAttributeValue(CKA_ID, otherId->GetValue(), otherId->GetValueLen());
        } else {
            // The digest needs the public value, so this may run only after TakeKeyFile has set
            // CKA_MODULUS on both keys. The builders name the containers only when generation has
            // succeeded.
            const CP11ObjAttr *modulus = key.GetAttr(CKA_MODULUS);
            uint8_t digest[20];
            CSHA1Obj sha1;
            sha1.Init();
            sha1.Update(modulus->GetValue(), static_cast<uint32_t>(modulus->GetValueLen()));
            sha1.Final(digest);
            rv = key.SetAttributeValue(CKA_ID, digest, sizeof digest);
        }
        if (rv != CKR_OK)
            return rv;
    }
    return CKR_OK;
}

// Both templates are checked against the same list of key types, each for its own object class,
// before any object is made. The first failure decides the result.
CK_RV CheckKeyPairTemplates(const CK_ATTRIBUTE *publicTemplate, CK_ULONG publicCount,
                            const CK_ATTRIBUTE *privateTemplate, CK_ULONG privateCount,
                            std::initializer_list<CK_KEY_TYPE> keyTypes)
{
    CK_RV rv = CheckGeneratedKeyTemplate(publicTemplate, publicCount, CKO_PUBLIC_KEY, keyTypes);
    return rv == CKR_OK ? CheckGeneratedKeyTemplate(privateTemplate, privateCount, CKO_PRIVATE_KEY, keyTypes) : rv;
}

} // namespace

// Works in three stages: check the templates, build and generate the pair in a local KeyPair, then
// publish it in objects_ and, for a token pair, in the store. An error in the first two stages
// leaves objects_ and the caller's handles untouched, because the pair is not yet known outside
// this call.
CK_RV CSlot::GenerateKeyPair(const CK_MECHANISM *mechanism, const CK_ATTRIBUTE *publicTemplate, CK_ULONG publicCount,
                             const CK_ATTRIBUTE *privateTemplate, CK_ULONG privateCount,
                             CK_OBJECT_HANDLE *publicHandle, CK_OBJECT_HANDLE *privateHandle, CP11Session *session)
{
    if (!driver_)
        return CKR_TOKEN_NOT_PRESENT;
    if (!store_)
        return CKR_TOKEN_NOT_RECOGNIZED;
    if (!mechanism || !publicHandle || !privateHandle || (!publicTemplate && publicCount) ||
        (!privateTemplate && privateCount))
        return CKR_ARGUMENTS_BAD;
    KeyPair pair;
    CK_RV rv;
    switch (mechanism->mechanism) {
    case CKM_RSA_PKCS_KEY_PAIR_GEN:
        rv = CheckKeyPairTemplates(publicTemplate, publicCount, privateTemplate, privateCount, {CKK_RSA});
        if (rv == CKR_OK)
            rv = BuildRsaKeyPairObjects(publicTemplate, publicCount, privateTemplate, privateCount, &pair);
        break;
    case CKM_SM2_KEY_PAIR_GEN:
        rv = CheckKeyPairTemplates(publicTemplate, publicCount, privateTemplate, privateCount,
                                   {CKK_SM2, CKK_VENDOR_SM2});
        if (rv == CKR_OK)
            rv = BuildSm2KeyPairObjects(publicTemplate, publicCount, privateTemplate, privateCount, &pair);
        break;
    default:
        return CKR_MECHANISM_INVALID;
    }
    if (rv != CKR_OK)
        return rv;

    // The builders may have changed CKA_TOKEN after the templates were applied, so the flags are
    // refreshed before the objects are asked where they belong. Session objects are then tied to
    // the calling session, or to the masked zero handle when there is none.
    const CK_SESSION_HANDLE owner = session ? session->GetHandle() : MaskHandle(0);
    for (CP11AsymKeyObj *key : {pair.publicKey.get(), pair.privateKey.get()}) {
        key->RefreshFlags();
        if (!key->IsTokenObject())
            key->SetOwnerSession(owner);
    }
    // Takes back whatever part of the pair reached objects_. An entry is erased only if it holds
    // this very object, so a key that was never added, or whose handle belongs to another object,
    // removes nothing.
    auto dropBoth = [&] {
        for (CP11AsymKeyObj *key : {pair.publicKey.get(), pair.privateKey.get()}) {
            auto it = objects_.find(key->GetHandle());
            if (key->GetHandle() != 0 && it != objects_.end() && it->second.get() == key)
                objects_.erase(it);
        }
    };
    // If the second AddObject fails, the private key is already listed and has to be withdrawn, or
    // half a pair would stay visible.
    if (!AddObject(pair.privateKey) || !AddObject(pair.publicKey)) {
        dropBoth();
        return CKR_GENERAL_ERROR;
    }
    *publicHandle = pair.publicKey->GetHandle();
    *privateHandle = pair.privateKey->GetHandle();
    // A session pair is complete at this point, as only token pairs are written to the store.
    if (!pair.publicKey->IsTokenObject() && !pair.privateKey->IsTokenObject())
        return CKR_OK;
    // The handles were filled in above, so a failed write has to withdraw the objects and set both
    // handles back to 0.
    rv = store_->CreateKeyPairObjects(pair.publicKey.get(), pair.privateKey.get());
    if (rv != CKR_OK) {
        dropBoth();
        *publicHandle = 0;
        *privateHandle = 0;
    }
    return rv;
}

// Makes the two objects for either mechanism, without a key in them yet. The RSA classes serve SM2
// as well, and BuildSm2KeyPairObjects sets the key type afterwards. Defaults come first so that
// the templates can override them.
CK_RV CSlot::MakeKeyPairObjects(const CK_ATTRIBUTE *publicTemplate, CK_ULONG publicCount,
                                const CK_ATTRIBUTE *privateTemplate, CK_ULONG privateCount, KeyPair *pair)
{
    pair->publicKey = std::make_shared<CP11Obj_RSAPubKey>(slotId_, CP11AsymKeyObj::kNoKeyFile);
    pair->privateKey = std::make_shared<CP11Obj_RSAPrvKey>(slotId_, CP11AsymKeyObj::kNoKeyFile);
    CK_RV rv = pair->publicKey->InitDefaultAttributes();
    if (rv == CKR_OK)
        rv = pair->privateKey->InitDefaultAttributes();
    if (rv != CKR_OK)
        return CKR_GENERAL_ERROR;
    rv = pair->publicKey->SetAttributes(publicTemplate, publicCount);
    if (rv == CKR_OK)
        rv = pair->privateKey->SetAttributes(privateTemplate, privateCount);
    if (rv != CKR_OK)
        return rv;
    // Origin and CKA_LOCAL are recorded after the templates have been applied, so these values are
    // the ones that stand.
    RecordKeyOrigin(*pair->publicKey, true);
    RecordKeyOrigin(*pair->privateKey, true);
    const CK_BBOOL local = CK_TRUE;
    return SetBoth(*pair->publicKey, *pair->privateKey, CKA_LOCAL, &local, sizeof local);
}

// Missing IDs are filled in before the store is asked for a name, since a key with neither ID nor
// name has nothing to find its container by. The private key is assigned first, and the public key
// only if that worked.
CK_RV CSlot::NameKeyPairContainers(const KeyPair &pair)
{
    CK_RV rv = GiveMissingIds(*pair.publicKey, *pair.privateKey);
    if (rv == CKR_OK)
        rv = store_->AssignContainerName(pair.privateKey.get());
    return rv == CKR_OK ? store_->AssignContainerName(pair.publicKey.get()) : rv;
}

CK_RV CSlot::BuildRsaKeyPairObjects(const CK_ATTRIBUTE *publicTemplate, CK_ULONG publicCount,
                                    const CK_ATTRIBUTE *privateTemplate, CK_ULONG privateCount, KeyPair *pair)
{
    // Both exponents are checked before anything is generated, so a refused one costs neither time
    // nor a key file on the token.
    CK_RV rv = MakeKeyPairObjects(publicTemplate, publicCount, privateTemplate, privateCount, pair);
    if (rv == CKR_OK)
        rv = CheckExponent(*pair->publicKey);
    if (rv == CKR_OK)
        rv = CheckExponent(*pair->privateKey);
    if (rv != CKR_OK)
        return rv;
    // One half marked as a token key is enough to put the pair on the token. With CKA_TOKEN false
    // in the public template and true in the private one, the lines below set it to true in both.
    if (IsSessionKey(*pair->publicKey) && IsSessionKey(*pair->privateKey))
        return GenerateSoftRsaKeyPair(*pair->publicKey, *pair->privateKey);
    const CK_BBOOL token = CK_TRUE;
    rv = SetBoth(*pair->publicKey, *pair->privateKey, CKA_TOKEN, &token, sizeof token);
    if (rv == CKR_OK)
        rv = GenerateTokenRsaKeyPair(*pair->publicKey, *pair->privateKey);
    return rv == CKR_OK ? NameKeyPairContainers(*pair) : rv;
}

CK_RV CSlot::BuildSm2KeyPairObjects(const CK_ATTRIBUTE *publicTemplate, CK_ULONG publicCount,
                                    const CK_ATTRIBUTE *privateTemplate, CK_ULONG privateCount, KeyPair *pair)
{
    CK_RV rv = MakeKeyPairObjects(publicTemplate, publicCount, privateTemplate, privateCount, pair);
    if (rv != CKR_OK)
        return rv;
    // The module has no SM2 of its own.
    if (IsSessionKey(*pair->publicKey) && IsSessionKey(*pair->privateKey))
        return CKR_FUNCTION_NOT_SUPPORTED;
    const CK_BBOOL token = CK_TRUE;
    // Templates may name either of two SM2 key types, but from here on both objects carry CKK_SM2
    // alone.
    const CK_KEY_TYPE sm2 = CKK_SM2;
    rv = SetBoth(*pair->publicKey, *pair->privateKey, CKA_TOKEN, &token, sizeof token);
    if (rv == CKR_OK)
        rv = SetBoth(*pair->publicKey, *pair->privateKey, CKA_KEY_TYPE, &sm2, sizeof sm2);
    if (rv == CKR_OK)
        rv = GenerateTokenSm2KeyPair(*pair->publicKey, *pair->privateKey);
    return rv == CKR_OK ? NameKeyPairContainers(*pair) : rv;
}

// The private object generates and holds the whole key. Its parts are then copied out into
// attributes, and the public object is loaded from its own copies of N and E.
CK_RV CSlot::GenerateSoftRsaKeyPair(CP11AsymKeyObj &publicKey, CP11AsymKeyObj &privateKey)
{
    CK_ULONG bits = 0;
    if (!ModulusBits(publicKey, &bits))
        return CKR_TEMPLATE_INCONSISTENT;
    // Both limits are allowed: 512 and 4096 pass, 511 and 4097 do not.
    if (bits < kMinSoftBits || bits > kMaxSoftBits)
        return CKR_KEY_SIZE_RANGE;
    // The exponent asked for is 65537 (checked before); the attributes then
    // carry the exponent the key has.
    if (!privateKey.GenerateSoftKey(bits))
        return CKR_HOST_MEMORY;
    // This list and kPrivateTypes below are walked with one index, so their order must agree: D
    // goes with CKA_PRIVATE_EXPONENT, P with CKA_PRIME_1, and so on to QP with CKA_COEFFICIENT. A
    // new part needs an entry at the same place in both.
    const RsaPart privateParts[] = {RsaPart::D, RsaPart::P, RsaPart::Q, RsaPart::DP, RsaPart::DQ, RsaPart::QP};
    SecureBytes value;
    for (RsaPart part : {RsaPart::N, RsaPart::E}) {
        if (!privateKey.GetPartBytes(part, &value))
            return CKR_HOST_MEMORY;
        const CK_ATTRIBUTE_TYPE type = part == RsaPart::N ? CKA_MODULUS : CKA_PUBLIC_EXPONENT;
        CK_RV rv = SetBoth(publicKey, privateKey, type, value.data(), value.size());
        if (rv != CKR_OK)
            return rv;
        // The part is loaded from the attribute, so SetBoth must have stored it first.
        if (publicKey.SetPartFromAttr(part) != CKR_OK)
            return CKR_HOST_MEMORY;
    }
    // These go to the private object alone; the public one must never receive them.
    static const CK_ATTRIBUTE_TYPE kPrivateTypes[] = {CKA_PRIVATE_EXPONENT, CKA_PRIME_1,     CKA_PRIME_2,
                                                      CKA_EXPONENT_1,       CKA_EXPONENT_2, CKA_COEFFICIENT};
    for (size_t i = 0; i < sizeof privateParts / sizeof privateParts[0]; ++i) {
        if (!privateKey.GetPartBytes(privateParts[i], &value))
            return CKR_HOST_MEMORY;
        CK_RV rv = privateKey.SetAttributeValue(kPrivateTypes[i], value.data(), value.size());
        if (rv != CKR_OK)
            return rv;
    }
    return CKR_OK;
}

// The token makes the key in a free key file, and the public value is read back from there to fill
// both objects. The attributes change only after every driver call has succeeded.
CK_RV CSlot::GenerateTokenRsaKeyPair(CP11AsymKeyObj &publicKey, CP11AsymKeyObj &privateKey)
{
    if (!driver_)
        return CKR_TOKEN_NOT_PRESENT;
    uint8_t index = CP11AsymKeyObj::kNoKeyFile;
    CK_RV rv = FindFreeRsaKeyIndex(&index);
    if (rv != CKR_OK)
        return rv;
    CK_ULONG bits = 0;
    if (!ModulusBits(publicKey, &bits))
        return CKR_TEMPLATE_INCONSISTENT;
    // The exponent asked for is 65537 (checked before).
    const uint8_t *exponent = kDefaultExponent;
    const uint64_t exponentLength = sizeof kDefaultExponent;

    // The lengths go in as the size of the buffers and come back as what the driver reports.
    SecureBytes modulus(kReadBuffer, 0), readExponent(kReadBuffer, 0);
    uint64_t modulusLength = modulus.size(), readExponentLength = readExponent.size();
    {
        // The notifier is given the address of rv and lives only for this block, so the outcome of
        // the driver calls has to be in rv before the block ends.
        SlotEventNotifier generating(slotId_, kEventGenerateKeyPairBegin, 0, &rv, kEventGenerateKeyPairDone, 0,
                                     kEventGenerateKeyPairFailed, 0);
        // The kind of store is checked before generation, so a mismatch is found while the key
        // file is still unused.
        rv = dynamic_cast<CBuddyStore *>(store_.get()) ? driver_->CheckStoreKind(kApplicationKindStore)
                                                        : CKR_GENERAL_ERROR;
        if (rv == CKR_OK)
            rv = driver_->GenerateRsaKeyPair(index, index, bits, exponent, exponentLength, nullptr, nullptr);
        if (rv == CKR_OK)
            rv = driver_->ReadRsaPublicKey(index, modulus.data(), &modulusLength, readExponent.data(),
                                           &readExponentLength, 0);
        // A reported length beyond the buffer would make the copies below read past its end, so it
        // is treated as a device error.
        if (rv == CKR_OK && (modulusLength > modulus.size() || readExponentLength > readExponent.size()))
            rv = CKR_DEVICE_ERROR;
    }
    // The attribute takes the exponent read from the token, not the one that was sent.
    if (rv == CKR_OK)
        rv = SetBoth(publicKey, privateKey, CKA_PUBLIC_EXPONENT, readExponent.data(), readExponentLength);
    return rv == CKR_OK ? TakeKeyFile(publicKey, privateKey, index, modulus.data(), modulusLength) : rv;
}

// Follows the same path as the RSA version, but asks for no modulus size and reads the public key
// after the notifier's block has ended. A failed read therefore does not change the outcome of
// generation seen there.
CK_RV CSlot::GenerateTokenSm2KeyPair(CP11AsymKeyObj &publicKey, CP11AsymKeyObj &privateKey)
{
    if (!driver_)
        return CKR_TOKEN_NOT_PRESENT;
    uint8_t index = CP11AsymKeyObj::kNoKeyFile;
    CK_RV rv = FindFreeSm2KeyIndex(&index);
    if (rv != CKR_OK)
        return rv;
    {
        SlotEventNotifier generating(slotId_, kEventGenerateKeyPairBegin, 0, &rv, kEventGenerateKeyPairDone, 0,
                                     kEventGenerateKeyPairFailed, 0);
        rv = driver_->GenerateSm2KeyPair(index, index, 0, nullptr, nullptr);
    }
    if (rv != CKR_OK)
        return rv;
    SecureBytes point(kReadBuffer, 0), second(kSm2SecondBuffer, 0);
    uint64_t pointLength = point.size(), secondLength = second.size();
    rv = driver_->ReadSm2PublicKey(index, point.data(), &pointLength, second.data(), &secondLength);
    // Only the point is used further, so its length is the one that must fit before TakeKeyFile
    // copies from the buffer.
    if (rv == CKR_OK && pointLength > point.size())
        rv = CKR_DEVICE_ERROR;
    return rv == CKR_OK ? TakeKeyFile(publicKey, privateKey, index, point.data(), pointLength) : rv;
}
