/*
 * Builds the constant table of vendor functions and hands out its address through
 * E_GetAuxFunctionList. A call through a working entry enters a small wrapper, which runs the
 * matching body inside GuardedCall; the slot-event wait has its logic here and passes on to the
 * slot manager. Two fixed-answer stubs and some null entries fill the remaining places.
 */
#include "p11/AuxBodies.h"
#include "p11/ExportGuard.h"
#include "p11/QXCSP11Env.h"
#include "pkcs11/aux_func_list.h"

namespace {

// Each entry runs its body under the wrapper rule.
template <auto Body, typename... Args>
CK_RV Guarded(Args... args)
{
    // Body is a template argument, so each instantiation is a plain function whose address fits a
    // table entry.
    return GuardedCall([&] { return Body(args...); });
}

// The three words between the slot and the label are not used.
CK_RV SetTokenLabel(CK_SLOT_ID slotID, CK_ULONG, CK_ULONG, CK_ULONG, const char *pLabel)
{
    return GuardedCall([&] { return AuxSetTokenLabel(slotID, pLabel); });
}

CK_RV Reserved4(void *, void *, void *, void *, void *, void *, void *) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV Nop(void *, void *) { return CKR_OK; }

// The extended slot-event wait: every event with its code and parameter.
CK_RV WaitForSlotEventEx(CK_FLAGS flags, CK_SLOT_ID *pSlot, CK_ULONG *pEvent, CK_ULONG *pParam, void *pReserved)
{
    return GuardedCall([&] {
        // The casts give each return the type CK_RV, since a lambda's deduced return types must
        // agree.
        if ((flags != 0 && flags != CKF_DONT_BLOCK) || !pSlot || !pEvent || !pParam || pReserved)
            return static_cast<CK_RV>(CKR_ARGUMENTS_BAD);
        QXCSP11Env *env = QXCSP11Env::Instance();
        // Checked before the slot manager is asked for anything.
        if (!env->GetP11Env()->IsInitialized())
            return static_cast<CK_RV>(CKR_CRYPTOKI_NOT_INITIALIZED);
        return env->GetSlotManager()->WaitForSlotEventEx(flags, pSlot, pEvent, pParam);
    });
}

// Entries are matched to the members of AUX_FUNC_LIST by position, so inserting, removing or
// swapping one changes which function callers reach. Callers must test for null before using an
// entry.
const AUX_FUNC_LIST g_AuxFunctionList = {
    {1, 0},
    Guarded<AuxReinitTokenStore, CK_SLOT_ID, void *>,
    SetTokenLabel,
    Guarded<AuxGetTokenStatus, CK_SLOT_ID, void *>,
    WaitForSlotEventEx,
    Reserved4,
    Guarded<AuxSetLoginCacheTimeout, CK_SLOT_ID, CK_ULONG>,
    Guarded<AuxGetLoginCacheTimeout, CK_SLOT_ID, CK_ULONG *>,
    Guarded<AuxGetLoginCacheState, CK_SLOT_ID, CK_BBOOL, CK_ULONG *, CK_ULONG *>,
    Guarded<AuxEraseToken, CK_SLOT_ID, CK_BYTE_PTR, CK_ULONG>,
    Guarded<AuxGetTokenDeviceInfo, CK_SLOT_ID, void *>,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    Guarded<AuxLockSlot, CK_SLOT_ID>,
    Guarded<AuxSendVendorCommand, CK_SLOT_ID, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG *, CK_ULONG, CK_BYTE_PTR,
            CK_ULONG>,
    Guarded<AuxUnlockSlot, CK_SLOT_ID>,
    Nop,
    Guarded<AuxGetPinRetryCount, CK_SESSION_HANDLE, CK_USER_TYPE, CK_ULONG *>,
    Guarded<AuxChangeUserPinWithDialog, CK_SESSION_HANDLE>,
    Guarded<AuxGetTokenStateWord, CK_SLOT_ID, CK_BYTE_PTR>,
};

} // namespace

extern "C" VARNEX_EXPORT CK_RV E_GetAuxFunctionList(AUX_FUNC_LIST **ppList)
{
    // Needs no initialized module. The caller receives a pointer to the shared table itself, not a
    // copy, and must neither free nor modify it: the cast removes const from the type, but the
    // object stays constant.
    if (!ppList)
        return CKR_ARGUMENTS_BAD;
    *ppList = const_cast<AUX_FUNC_LIST *>(&g_AuxFunctionList);
    return CKR_OK;
}
