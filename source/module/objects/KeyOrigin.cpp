/*
 * Derives the two history attributes from the key's current CKA_SENSITIVE and CKA_EXTRACTABLE, so
 * those must have their final values before the call.
 */
#include "objects/KeyOrigin.h"

#include "objects/CP11ObjAttr.h"
#include "objects/CP11ObjBase.h"

void RecordKeyOrigin(CP11ObjBase &key, bool generatedHere)
{
    const CP11ObjAttr *sensitive = key.GetAttr(CKA_SENSITIVE);
    const CP11ObjAttr *extractable = key.GetAttr(CKA_EXTRACTABLE);
    const CK_BBOOL alwaysSensitive = generatedHere && sensitive && sensitive->GetBool() ? CK_TRUE : CK_FALSE;
    // The flag is inverted here, yet an absent CKA_EXTRACTABLE still gives CK_FALSE, not CK_TRUE.
    const CK_BBOOL neverExtractable = generatedHere && extractable && !extractable->GetBool() ? CK_TRUE : CK_FALSE;
    if (CP11ObjAttr *attr = key.GetAttr(CKA_ALWAYS_SENSITIVE))
        attr->SetValue(&alwaysSensitive, sizeof alwaysSensitive);
    if (CP11ObjAttr *attr = key.GetAttr(CKA_NEVER_EXTRACTABLE))
        attr->SetValue(&neverExtractable, sizeof neverExtractable);
}
