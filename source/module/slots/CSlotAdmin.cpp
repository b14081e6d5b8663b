// The slot's side of the token administration that clients ask for
// through the vendor operations.
#include <cstring>

#include "p11/QXCSP11Env.h"
#include "drivers/CTokenBase.h"
#include "slots/CSlot.h"
#include "store/CStoreBase.h"
#include "store/StoreInitParams.h"

CK_RV CSlot::SendVendorCommand(const uint8_t *command, uint64_t length, uint8_t *response, uint64_t *responseLength,
                               uint64_t mode, const uint8_t *key, uint64_t keyLength)
{
    if (!driver_)
        return CKR_TOKEN_NOT_PRESENT;
    return driver_->SendRawApdu(command, length, response, responseLength, mode, key, keyLength);
}

CK_RV CSlot::ReinitTokenStore(const StoreInitParams *params)
{
    if (!driver_ || !present_)
        return CKR_TOKEN_NOT_PRESENT;
    if (!params)
        return CKR_ARGUMENTS_BAD;
    if (QXCSP11Env::Instance()->GetSessionManager()->CountSessions(slotId_) > 0)
        return CKR_SESSION_EXISTS;
    // The cached objects and the login belong to the store that goes,
    // whether or not the new one can be made.
    DropStore(true);

    // The store and the driver work on this copy, never on the caller's.
    StoreInitParams copy;
    std::memcpy(&copy, params, sizeof copy);
    store_ = CreateTokenStore(driver_.get(), this, true);
    if (!store_)
        return CKR_HOST_MEMORY;
    CK_RV rv = store_->CreateStore(&copy);
    std::memset(&copy, 0, sizeof copy);
    if (rv != CKR_OK)
        return rv;
    // A token that held no store until now is one of ours from here on.
    applicationKind_ = kApplicationKindStore;
    recognized_ = true;
    busy_ = false;
    Touch();
    return CKR_OK;
}

void CSlot::DropStore(bool shared)
{
    if (store_ && shared)
        store_->ClearSegments();
    store_.reset();
    objects_.clear();
    loginState_ = kLoginPublic;
    ClearCachedPin();
    timerRunning_ = false;
    timerTimeout_ = 0;
}

void CSlot::ForgetStore(bool shared)
{
    DropStore(shared);
    recognized_ = false;
    busy_ = true;
}

void CSlot::AttachMadeStore()
{
    if (store_ || !driver_ || !present_)
        return;
    store_ = CreateTokenStore(driver_.get(), this, firstProcess_);
    CK_RV rv = store_ ? store_->Load() : CKR_HOST_MEMORY;
    if (rv == CKR_OK)
        rv = store_->PostLoadHook();
    if (rv != CKR_OK) {
        store_.reset();
        return;
    }
    applicationKind_ = kApplicationKindStore;
    recognized_ = true;
    busy_ = false;
}
