#include "session/SessionState.h"

#include "slots/CSlot.h"

CK_STATE SessionState(bool readWrite, uint64_t loginState)
{
    if (readWrite) {
        if (loginState == kLoginSecurityOfficer)
            return CKS_RW_SO_FUNCTIONS;
        return loginState == kLoginUser ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION;
    }
    // A security officer has no read-only state of its own.
    return loginState == kLoginUser ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
}
