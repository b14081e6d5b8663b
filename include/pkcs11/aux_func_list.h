/*
 * The module's auxiliary (vendor) function list, handed out by
 * E_GetAuxFunctionList. The record is byte-packed: a CK_VERSION (1.0)
 * followed by 21 function pointers, pointer i at byte 2 + 8 * i.
 * Slots 10 to 13 are empty.
 *
 * E_ReinitTokenStore, E_SetTokenLabel, E_SetLoginCacheTimeout, E_LockSlot
 * and E_SendVendorCommand ask for no credential: they are vendor operations
 * that any process of the user may call. E_LockSlot holds the slot (its
 * machine-wide lock and the token transaction) until E_UnlockSlot on the
 * same thread; other threads and processes wait meanwhile, and the slot is
 * freed when the holding process ends.
 *
 * E_EraseToken's credential is the user PIN: it is verified on the token
 * (a wrong one costs a try) before anything is erased.
 */
#ifndef VARNEX_AUX_FUNC_LIST_H
#define VARNEX_AUX_FUNC_LIST_H

#include <stddef.h>
#include "varnex_pkcs11.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef CK_RV (*E_ReinitTokenStore_t)(CK_SLOT_ID slotID, void *pParams);
typedef CK_RV (*E_SetTokenLabel_t)(CK_SLOT_ID slotID, CK_ULONG unused1, CK_ULONG unused2,
                                   CK_ULONG unused3, const char *pLabel);
typedef CK_RV (*E_GetTokenStatus_t)(CK_SLOT_ID slotID, void *pPinInfo);
typedef CK_RV (*E_WaitForSlotEventEx_t)(CK_FLAGS flags, CK_SLOT_ID *pSlot, CK_ULONG *pEvent,
                                        CK_ULONG *pParam, void *pReserved);
typedef CK_RV (*E_Reserved4_t)(void *, void *, void *, void *, void *, void *, void *);
typedef CK_RV (*E_SetLoginCacheTimeout_t)(CK_SLOT_ID slotID, CK_ULONG timeoutMs);
typedef CK_RV (*E_GetLoginCacheTimeout_t)(CK_SLOT_ID slotID, CK_ULONG *pTimeoutMs);
typedef CK_RV (*E_GetLoginCacheState_t)(CK_SLOT_ID slotID, CK_BBOOL must, CK_ULONG *pState,
                                        CK_ULONG *pLength);
typedef CK_RV (*E_EraseToken_t)(CK_SLOT_ID slotID, CK_BYTE_PTR pCredential, CK_ULONG ulCredentialLen);
typedef CK_RV (*E_GetTokenDeviceInfo_t)(CK_SLOT_ID slotID, void *pDeviceInfo);
typedef CK_RV (*E_LockSlot_t)(CK_SLOT_ID slotID);
typedef CK_RV (*E_SendVendorCommand_t)(CK_SLOT_ID slotID, CK_BYTE_PTR pCommand, CK_ULONG ulCommandLen,
                                       CK_BYTE_PTR pResponse, CK_ULONG *pulResponseLen, CK_ULONG mode,
                                       CK_BYTE_PTR pKey, CK_ULONG ulKeyLen);
typedef CK_RV (*E_UnlockSlot_t)(CK_SLOT_ID slotID);
typedef CK_RV (*E_Nop_t)(void *, void *);
typedef CK_RV (*E_GetPinRetryCount_t)(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType,
                                      CK_ULONG *pulTriesLeft);
typedef CK_RV (*E_ChangeUserPinWithDialog_t)(CK_SESSION_HANDLE hSession);
typedef CK_RV (*E_GetTokenStateWord_t)(CK_SLOT_ID slotID, CK_BYTE_PTR pStateWord);

#pragma pack(push, 1)
typedef struct _AUX_FUNC_LIST {
    CK_VERSION version;
    E_ReinitTokenStore_t E_ReinitTokenStore;              /* 0 */
    E_SetTokenLabel_t E_SetTokenLabel;                    /* 1 */
    E_GetTokenStatus_t E_GetTokenStatus;                  /* 2 */
    E_WaitForSlotEventEx_t E_WaitForSlotEventEx;          /* 3 */
    E_Reserved4_t E_Reserved4;                            /* 4 */
    E_SetLoginCacheTimeout_t E_SetLoginCacheTimeout;      /* 5 */
    E_GetLoginCacheTimeout_t E_GetLoginCacheTimeout;      /* 6 */
    E_GetLoginCacheState_t E_GetLoginCacheState;          /* 7 */
    E_EraseToken_t E_EraseToken;                          /* 8 */
    E_GetTokenDeviceInfo_t E_GetTokenDeviceInfo;          /* 9 */
    void *Reserved10;                                     /* 10 */
    void *Reserved11;                                     /* 11 */
    void *Reserved12;                                     /* 12 */
    void *Reserved13;                                     /* 13 */
    E_LockSlot_t E_LockSlot;                              /* 14 */
    E_SendVendorCommand_t E_SendVendorCommand;            /* 15 */
    E_UnlockSlot_t E_UnlockSlot;                          /* 16 */
    E_Nop_t E_Nop;                                        /* 17 */
    E_GetPinRetryCount_t E_GetPinRetryCount;              /* 18 */
    E_ChangeUserPinWithDialog_t E_ChangeUserPinWithDialog; /* 19 */
    E_GetTokenStateWord_t E_GetTokenStateWord;            /* 20 */
} AUX_FUNC_LIST;
#pragma pack(pop)

typedef AUX_FUNC_LIST *AUX_FUNC_LIST_PTR;
typedef CK_RV (*E_GetAuxFunctionList_t)(AUX_FUNC_LIST **ppList);

#ifdef __cplusplus
static_assert(sizeof(AUX_FUNC_LIST) == 170, "auxiliary list is 170 packed bytes");
static_assert(offsetof(AUX_FUNC_LIST, E_ReinitTokenStore) == 2, "slot 0 at byte 2");
static_assert(offsetof(AUX_FUNC_LIST, Reserved10) == 2 + 8 * 10, "slot 10 at byte 82");
static_assert(offsetof(AUX_FUNC_LIST, E_LockSlot) == 2 + 8 * 14, "slot 14 at byte 114");
static_assert(offsetof(AUX_FUNC_LIST, E_GetTokenStateWord) == 2 + 8 * 20, "slot 20 at byte 162");
#else
_Static_assert(sizeof(AUX_FUNC_LIST) == 170, "auxiliary list is 170 packed bytes");
#endif

#ifdef __cplusplus
}
#endif

#endif /* VARNEX_AUX_FUNC_LIST_H */
