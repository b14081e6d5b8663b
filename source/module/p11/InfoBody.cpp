/*
 * Answers C_GetInfo from constants and the module's configuration, once the library is
 * initialised; no session or slot takes part.
 */
#include "core/ByteHelpers.h"
#include "p11/Impl.h"
#include "core/ModuleConfig.h"
#include "p11/QXCSP11Env.h"

CK_RV ImplGetInfo(CK_INFO_PTR pInfo)
{
    if (!QXCSP11Env::Instance()->GetP11Env()->IsInitialized())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!pInfo)
        return CKR_ARGUMENTS_BAD;
    pInfo->cryptokiVersion = {2, 20};
    pInfo->libraryVersion = {1, 20};
    pInfo->flags = 0;
    // Cryptoki text fields have a fixed width and no terminating null, hence each field's own
    // size.
    PadCopy(pInfo->libraryDescription, g_ModuleConfig.LibraryDescription, sizeof pInfo->libraryDescription);
    PadCopy(pInfo->manufacturerID, g_ModuleConfig.LibraryManufacturer, sizeof pInfo->manufacturerID);
    return CKR_OK;
}
