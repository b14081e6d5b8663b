#include "objects/CDESKeyInterface.h"

#include "objects/CP11ObjAttr.h"

namespace {

bool IsCbc(CK_MECHANISM_TYPE type)
{
    return type == CKM_DES_CBC || type == CKM_DES_CBC_PAD || type == CKM_DES3_CBC || type == CKM_DES3_CBC_PAD;
}

} // namespace

CK_RV CDESKeyInterface::CryptInit(const CK_MECHANISM *mechanism)
{
    const CP11ObjAttr *value = nullptr;
    if (CK_RV rv = KeyValueFor(mechanism, &value); rv != CKR_OK)
        return rv;
    // The DES feedback modes have no cipher here, and no token lists them.
    if (mechanism->mechanism >= CKM_DES_OFB64 && mechanism->mechanism <= CKM_DES_CFB8)
        return CKR_MECHANISM_INVALID;
    if (value->GetValueLen() < KeyLength())
        return CKR_KEY_SIZE_RANGE;
    // The session chains CBC through the parameter.
    if (IsCbc(mechanism->mechanism) && (!mechanism->pParameter || mechanism->ulParameterLen != 8))
        return CKR_MECHANISM_PARAM_INVALID;
    return SetKey(value->GetValue()) ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV CDESKeyInterface::GetBlockSize(const CK_MECHANISM *mechanism, CK_ULONG *size)
{
    if (!mechanism || !size)
        return CKR_ARGUMENTS_BAD;
    *size = 8;
    return CKR_OK;
}
