/* The device monitor attaches a plugged token on its own thread: waits
 * until the one slot with a token can tell its token information; for C
 * and C++ clients alike. A C_Initialize that is not the process's first
 * finds the monitor running and does not wait for it. */
#ifndef VARNEX_TESTS_WAIT_FOR_TOKEN_H
#define VARNEX_TESTS_WAIT_FOR_TOKEN_H

#include <unistd.h>

#include "pkcs11/varnex_pkcs11.h"

/* Gives up after about 60 s with CKR_TOKEN_NOT_PRESENT. */
static inline CK_RV WaitForToken(CK_FUNCTION_LIST_PTR p11, CK_SLOT_ID *slot)
{
    for (int i = 0; i < 6000; ++i) {
        CK_ULONG count = 1;
        CK_TOKEN_INFO info;
        CK_RV rv = p11->C_GetSlotList(CK_TRUE, slot, &count);
        if (rv != CKR_OK)
            return rv;
        if (count == 1 && p11->C_GetTokenInfo(*slot, &info) == CKR_OK)
            return CKR_OK;
        usleep(10000);
    }
    return CKR_TOKEN_NOT_PRESENT;
}

/* Waits until this many slots list a token (0 after a pull, so that what
 * comes next meets an empty slot); CKR_FUNCTION_FAILED when the count is
 * still another after about 60 s. */
static inline CK_RV WaitForTokenCount(CK_FUNCTION_LIST_PTR p11, CK_ULONG wanted)
{
    for (int i = 0; i < 6000; ++i) {
        CK_ULONG count = 0;
        CK_RV rv = p11->C_GetSlotList(CK_TRUE, NULL, &count);
        if (rv != CKR_OK)
            return rv;
        if (count == wanted)
            return CKR_OK;
        usleep(10000);
    }
    return CKR_FUNCTION_FAILED;
}

#endif
