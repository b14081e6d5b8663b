/*
 * Publishes the table of vendor functions through one exported getter. Callers reach the
 * operations through the table's members; the extended event wait is the one that does work,
 * passing through to the slot manager.
 */
#include "core/p11/ExportGuard.h"
#include "core/p11/QXCSP11Env.h"
#include "pkcs11/aux_func_list.h"

// The vendor operations are not built yet; each answers
// CKR_FUNCTION_NOT_SUPPORTED until it lands.
namespace {

// A template, so that each table entry can be instantiated with the exact parameter types its
// member expects.
template <typename... Args>
CK_RV NotYet(Args...)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// The extended slot-event wait: every event with its code and parameter.
CK_RV WaitForSlotEventEx(CK_FLAGS flags, CK_SLOT_ID *pSlot, CK_ULONG *pEvent, CK_ULONG *pParam, void *pReserved)
{
    return GuardedCall([&] {
        // Arguments are judged before the initialised state, so bad flags win over
        // CKR_CRYPTOKI_NOT_INITIALIZED. The casts give every return of the lambda the same type,
        // which its deduction needs.
        if ((flags != 0 && flags != CKF_DONT_BLOCK) || !pSlot || pReserved)
            return static_cast<CK_RV>(CKR_ARGUMENTS_BAD);
        QXCSP11Env *env = QXCSP11Env::Instance();
        if (!env->GetP11Env()->IsInitialized())
            return static_cast<CK_RV>(CKR_CRYPTOKI_NOT_INITIALIZED);
        return env->GetSlotManager()->WaitForSlotEventEx(flags, pSlot, pEvent, pParam);
    });
}

// Entries are matched to members by position, so adding or moving one shifts those after it. The
// null entries cannot be called.
const AUX_FUNC_LIST g_AuxFunctionList = {
    {1, 0},
    NotYet<CK_SLOT_ID, void *>,
    NotYet<CK_SLOT_ID, CK_ULONG, CK_ULONG, CK_ULONG, const char *>,
    NotYet<CK_SLOT_ID, void *>,
    WaitForSlotEventEx,
    NotYet<void *, void *, void *, void *, void *, void *, void *>,
    NotYet<CK_SLOT_ID, CK_ULONG>,
    NotYet<CK_SLOT_ID, CK_ULONG *>,
    NotYet<CK_SLOT_ID, CK_BBOOL, CK_ULONG *, CK_ULONG *>,
    NotYet<CK_SLOT_ID, CK_BYTE_PTR, CK_ULONG>,
    NotYet<CK_SLOT_ID, void *>,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    NotYet<CK_SLOT_ID>,
    NotYet<CK_SLOT_ID, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG *, CK_ULONG, CK_BYTE_PTR, CK_ULONG>,
    NotYet<CK_SLOT_ID>,
    NotYet<void *, void *>,
    NotYet<CK_SESSION_HANDLE, CK_USER_TYPE, CK_ULONG *>,
    NotYet<CK_SESSION_HANDLE>,
    NotYet<CK_SLOT_ID, CK_BYTE_PTR>,
};

} // namespace

extern "C" VARNEX_EXPORT CK_RV E_GetAuxFunctionList(AUX_FUNC_LIST **ppList)
{
    // Needs no initialised library. The caller gets a pointer to the constant table itself, so it
    // must neither free nor change it.
    if (!ppList)
        return CKR_ARGUMENTS_BAD;
    *ppList = const_cast<AUX_FUNC_LIST *>(&g_AuxFunctionList);
    return CKR_OK;
}
