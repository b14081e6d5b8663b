#pragma once

#include <memory>

#include "pkcs11/varnex_pkcs11.h"

class CP11ObjBase;

// The object classes the module builds, by CKA_CLASS and, for the classes
// split by type, CKA_CERTIFICATE_TYPE or CKA_KEY_TYPE. Object creation from a
// caller's template and the rebuilding of objects from the store's records
// both look classes up here, so the two always agree on what exists.
struct ObjectKind {
    CK_OBJECT_CLASS objectClass;
    CK_ULONG subtype; // read only for classes split by type
    // Object creation builds it from a template (containers are made by the
    // store alone).
    bool creatable;
    std::shared_ptr<CP11ObjBase> (*make)(CK_SLOT_ID slotId);
    // Applies a caller's template to the object with its default attributes;
    // null for a class that is not creatable.
    CK_RV (*applyTemplate)(CP11ObjBase &object, const CK_ATTRIBUTE *pTemplate, CK_ULONG count);
};

enum class ObjectKindLookup {
    Found,
    UnknownClass,   // no such class in the table
    UnknownSubtype, // a class split by type, of a type it does not have
};

// The attribute that splits a class by type; 0 for a class that is not split.
CK_ATTRIBUTE_TYPE ObjectSubtypeAttribute(CK_OBJECT_CLASS objectClass);

// The row of a class (and its type, for a class split by type).
ObjectKindLookup FindObjectKind(CK_OBJECT_CLASS objectClass, CK_ULONG subtype, const ObjectKind **kind);
