/*
 * Gives secret key classes their common attributes and the first check of their cipher set-up. The
 * constructor registers the optional attributes, a key type's class adds the defaults through
 * AddSecretKeyTemplate, and its CryptInit can fetch the key bytes through KeyValueFor.
 */
#include "objects/CSecretKeyObj.h"

#include "objects/CP11ObjAttr.h"
#include "objects/DefaultAttributeTemplate.h"

namespace {

using namespace DefaultAttributeTemplate;

constexpr CK_OBJECT_CLASS kClass = CKO_SECRET_KEY;

const CK_ATTRIBUTE kOptional[] = {
    Bool(CKA_WRAP_WITH_TRUSTED, false),
    Empty(CKA_UNWRAP_TEMPLATE),
    Empty(CKA_WRAP_TEMPLATE),
    Empty(CKA_CHECK_VALUE),
};

} // namespace

CSecretKeyObj::CSecretKeyObj(CK_SLOT_ID slotId) : CKeyObject(slotId)
{
    AddOptionalAttributes(kOptional, sizeof kOptional / sizeof kOptional[0]);
}

CK_RV CSecretKeyObj::InitDefaultAttributes() { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CSecretKeyObj::AddSecretKeyTemplate(CK_KEY_TYPE keyType, bool cipher)
{
    // Built on each call because one row points at the keyType parameter, which is gone after the
    // return. The cipher flag sets CKA_ENCRYPT and CKA_DECRYPT together.
    const CK_ATTRIBUTE rows[] = {
        Row(CKA_CLASS, &kClass, sizeof kClass),
        Bool(CKA_TOKEN, false),
        Bool(CKA_PRIVATE, true),
        Bool(CKA_MODIFIABLE, true),
        Empty(CKA_LABEL),
        Row(CKA_KEY_TYPE, &keyType, sizeof keyType),
        Empty(CKA_ID),
        Empty(CKA_START_DATE),
        Empty(CKA_END_DATE),
        Bool(CKA_DERIVE, false),
        Bool(CKA_LOCAL, false),
        Bool(CKA_SENSITIVE, false),
        Bool(CKA_ENCRYPT, cipher),
        Bool(CKA_DECRYPT, cipher),
        Bool(CKA_SIGN, false),
        Bool(CKA_VERIFY, false),
        Bool(CKA_WRAP, false),
        Bool(CKA_UNWRAP, false),
        Bool(CKA_EXTRACTABLE, true),
        Bool(CKA_ALWAYS_SENSITIVE, false),
        Bool(CKA_NEVER_EXTRACTABLE, false),
        Empty(CKA_VALUE),
        Empty(CKA_VALUE_LEN),
    };
    return AddAttributes(rows, sizeof rows / sizeof rows[0]);
}

CK_RV CSecretKeyObj::KeyValueFor(const CK_MECHANISM *mechanism, const CP11ObjAttr **value) const
{
    if (!mechanism)
        return CKR_ARGUMENTS_BAD;
    *value = GetAttr(CKA_VALUE);
    // On CKR_TEMPLATE_INCOMPLETE the caller's pointer has been set to null; with a null mechanism
    // it is not touched.
    return *value ? CKR_OK : CKR_TEMPLATE_INCOMPLETE;
}
