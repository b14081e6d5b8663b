/* The private token data object the dialog login tests look for once
 * logged in; for C and C++ clients alike. */
#ifndef VARNEX_TESTS_PRIVATE_DATA_OBJECT_H
#define VARNEX_TESTS_PRIVATE_DATA_OBJECT_H

#include "pkcs11/varnex_pkcs11.h"

static const char kPrivateDataLabel[] = "dialog-private";

/* Made under a user login. */
static inline CK_RV CreatePrivateData(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session)
{
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_BYTE value[] = {1, 2, 3, 4};
    CK_ATTRIBUTE object[] = {
        {CKA_CLASS, &dataClass, sizeof dataClass},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_PRIVATE, &yes, sizeof yes},
        {CKA_LABEL, (void *)kPrivateDataLabel, sizeof kPrivateDataLabel - 1},
        {CKA_VALUE, value, sizeof value},
    };
    CK_OBJECT_HANDLE handle;
    return p11->C_CreateObject(session, object, 5, &handle);
}

/* How many of them the session sees (99: the search failed). */
static inline CK_ULONG CountPrivateData(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session)
{
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE query[] = {
        {CKA_CLASS, &dataClass, sizeof dataClass},
        {CKA_PRIVATE, &yes, sizeof yes},
        {CKA_LABEL, (void *)kPrivateDataLabel, sizeof kPrivateDataLabel - 1},
    };
    CK_OBJECT_HANDLE found[4];
    CK_ULONG count = 0;
    if (p11->C_FindObjectsInit(session, query, 3) != CKR_OK)
        return 99;
    p11->C_FindObjects(session, found, 4, &count);
    p11->C_FindObjectsFinal(session);
    return count;
}

#endif
