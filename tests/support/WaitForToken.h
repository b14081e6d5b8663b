/* The device monitor attaches a plugged token on its own thread: waits
 * until the one slot with a token can tell its token information; for C
 * and C++ clients alike. */
#ifndef VARNEX_TESTS_WAIT_FOR_TOKEN_H
#define VARNEX_TESTS_WAIT_FOR_TOKEN_H

#include <unistd.h>

#include "pkcs11/varnex_pkcs11.h"

static inline CK_RV WaitForToken(CK_FUNCTION_LIST_PTR p11, CK_SLOT_ID *slot)
{
    for (;;) {
        CK_ULONG count = 1;
        CK_TOKEN_INFO info;
        CK_RV rv = p11->C_GetSlotList(CK_TRUE, slot, &count);
        if (rv != CKR_OK)
            return rv;
        if (count == 1 && p11->C_GetTokenInfo(*slot, &info) == CKR_OK)
            return CKR_OK;
        usleep(10000);
    }
}

#endif
