/*
 * Decides by attribute type alone whether a value is handled as an integer; the wider test calls
 * the narrower one, so a type added to the switch counts in both.
 */
#include "objects/IntegerAttributes.h"

bool IsKeyRecordIntegerType(CK_ATTRIBUTE_TYPE type)
{
    switch (type) {
    case CKA_CLASS:
    case CKA_CERTIFICATE_TYPE:
    case CKA_ATTR_TYPES:
    case CKA_KEY_TYPE:
    case CKA_MODULUS_BITS:
    case CKA_PRIME_BITS:
    case CKA_SUB_PRIME_BITS:
    case CKA_VALUE_BITS:
    case CKA_VALUE_LEN:
        return true;
    default:
        return false;
    }
}

bool IsIntegerAttributeType(CK_ATTRIBUTE_TYPE type)
{
    return IsKeyRecordIntegerType(type) || type == CKA_CERTIFICATE_CATEGORY || type == CKA_MECHANISM_TYPE;
}
