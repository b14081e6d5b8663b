/*
 * Hands out one static table of vendor function pointers. Its non-null entries come from a single
 * template, instantiated with the parameter types of each slot, so the signatures fit while the
 * arguments are ignored.
 */
#include "core/ExportGuard.h"
#include "pkcs11/aux_func_list.h"

// The vendor operations are not built yet; each answers
// CKR_FUNCTION_NOT_SUPPORTED until it lands.
namespace {

template <typename... Args>
CK_RV NotYet(Args...)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// Filled by position, so the order must follow AUX_FUNC_LIST. Callers must test for null before a
// call, since four entries are null.
const AUX_FUNC_LIST g_AuxFunctionList = {
    {1, 0},
    NotYet<CK_SLOT_ID, void *>,
    NotYet<CK_SLOT_ID, CK_ULONG, CK_ULONG, CK_ULONG, const char *>,
    NotYet<CK_SLOT_ID, void *>,
    NotYet<CK_FLAGS, CK_SLOT_ID *, CK_ULONG *, CK_ULONG *, void *>,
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

// The table is one shared constant object; the cast only fits the parameter type, and callers must
// not write through it.
extern "C" VARNEX_EXPORT CK_RV E_GetAuxFunctionList(AUX_FUNC_LIST **ppList)
{
    if (!ppList)
        return CKR_ARGUMENTS_BAD;
    *ppList = const_cast<AUX_FUNC_LIST *>(&g_AuxFunctionList);
    return CKR_OK;
}
