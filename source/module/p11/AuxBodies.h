#pragma once

// Bodies of the vendor operations of the auxiliary list, one free function
// each; the list's entries run them through GuardedCall.
#include "pkcs11/varnex_pkcs11.h"

// Store administration.
CK_RV AuxReinitTokenStore(CK_SLOT_ID slotID, void *pParams);

// Store settings.
CK_RV AuxSetTokenLabel(CK_SLOT_ID slotID, const char *pLabel);
CK_RV AuxSetLoginCacheTimeout(CK_SLOT_ID slotID, CK_ULONG timeoutMs);
CK_RV AuxGetLoginCacheTimeout(CK_SLOT_ID slotID, CK_ULONG *pTimeoutMs);
CK_RV AuxGetLoginCacheState(CK_SLOT_ID slotID, CK_BBOOL flag, CK_ULONG *pState, CK_ULONG *pulLen);

// Erase and device information.
CK_RV AuxEraseToken(CK_SLOT_ID slotID, CK_BYTE_PTR pCredential, CK_ULONG ulCredentialLen);
CK_RV AuxGetTokenDeviceInfo(CK_SLOT_ID slotID, void *pDeviceInfo);
CK_RV AuxGetTokenStateWord(CK_SLOT_ID slotID, CK_BYTE_PTR pStateWord);

// Vendor command and slot locking.
CK_RV AuxLockSlot(CK_SLOT_ID slotID);
CK_RV AuxUnlockSlot(CK_SLOT_ID slotID);
CK_RV AuxSendVendorCommand(CK_SLOT_ID slotID, CK_BYTE_PTR pCommand, CK_ULONG ulCommandLen, CK_BYTE_PTR pResponse,
                           CK_ULONG *pulResponseLen, CK_ULONG mode, CK_BYTE_PTR pKey, CK_ULONG ulKeyLen);

// PIN status.
CK_RV AuxGetTokenStatus(CK_SLOT_ID slotID, void *pPinInfo);
CK_RV AuxGetPinRetryCount(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_ULONG *pulTriesLeft);
CK_RV AuxChangeUserPinWithDialog(CK_SESSION_HANDLE hSession);
