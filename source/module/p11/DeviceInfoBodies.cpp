// The vendor operations that read what the token says of itself, its
// device record and its state word, and the erase of the whole card.
#include <cstring>

#include "p11/AuxBodies.h"
#include "p11/AuxSlotAccess.h"
#include "p11/PinLengthRules.h"
#include "drivers/CTokenBase.h"
#include "drivers/DeviceInfo.h"
#include "slots/CSlot.h"
#include "slots/SlotEventCode.h"

CK_RV AuxGetTokenDeviceInfo(CK_SLOT_ID slotID, void *pDeviceInfo)
{
    if (!pDeviceInfo)
        return CKR_ARGUMENTS_BAD;
    AuxHeldSlot held;
    if (CK_RV rv = held.Take(slotID, CKR_SLOT_ID_INVALID, AuxNeed::Driver); rv != CKR_OK)
        return rv;
    return held.Slot()->GetToken()->GetDeviceInfo(static_cast<DeviceInfo *>(pDeviceInfo));
}

// Asks only for the driver: the agent reads the word of tokens whose
// store cannot be read or that are not recognised.
CK_RV AuxGetTokenStateWord(CK_SLOT_ID slotID, CK_BYTE_PTR pStateWord)
{
    if (!pStateWord)
        return CKR_ARGUMENTS_BAD;
    std::memset(pStateWord, 0xFF, 4);
    AuxHeldSlot held;
    if (CK_RV rv = held.Take(slotID, CKR_SLOT_ID_INVALID, AuxNeed::Driver); rv != CKR_OK)
        return rv;
    // A failed read leaves the caller's FF FF FF FF, whatever the driver
    // wrote meanwhile.
    uint8_t word[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    const CK_RV rv = held.Slot()->GetToken()->GetCosVersion(word);
    if (rv == CKR_OK)
        std::memcpy(pStateWord, word, sizeof word);
    return rv;
}

// The credential is verified as the user PIN before anything is erased:
// the drivers' erase checks none, so any local process could wipe the
// card. A wrong one costs a try like any wrong PIN. An erased card holds no
// store: this process lets it go here, the others at the success event.
CK_RV AuxEraseToken(CK_SLOT_ID slotID, CK_BYTE_PTR pCredential, CK_ULONG ulCredentialLen)
{
    if (!pCredential || ulCredentialLen == 0)
        return CKR_ARGUMENTS_BAD;
    AuxHeldSlot held;
    if (CK_RV rv = held.Take(slotID, CKR_SLOT_ID_INVALID, AuxNeed::Driver); rv != CKR_OK)
        return rv;
    return Announced(slotID, kEventEraseTokenBegin, [&] {
        // No user PIN has another length: such a credential costs no try.
        if (CK_RV rv = CheckUserPinLength(ulCredentialLen); rv != CKR_OK)
            return rv;
        CTokenBase *token = held.Slot()->GetToken();
        // A card without its application has no PIN to check and nothing
        // left to erase.
        DeviceInfo device{};
        CK_RV rv = token->GetDeviceInfo(&device);
        if (rv != CKR_OK || device.ApplicationKind == kApplicationAbsent)
            return rv;
        uint16_t statusWord = 0;
        rv = token->VerifyPin(true, CKU_USER, pCredential, ulCredentialLen, &statusWord);
        if (rv != CKR_OK) {
            held.KeepPinFlags();
            return rv;
        }
        rv = token->EraseToken(pCredential, ulCredentialLen);
        // The verify was for the erase alone: no login keeps the card.
        if (rv == CKR_OK)
            token->WipeCachedPin();
        else
            (void)token->EndCardLogin();
        if (rv == CKR_OK)
            held.Slot()->ForgetStore(true);
        return rv;
    });
}
