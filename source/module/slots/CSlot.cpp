#include "slots/CSlot.h"

#include <cstdio>
#include <cstring>

#include "core/ByteHelpers.h"
#include "ipc/IpcNames.h"
#include "core/ModuleConfig.h"
#include "p11/QXCSP11Env.h"
#include "drivers/CTokenBase.h"
#include "drivers/TokenTransactionHolder.h"
#include "objects/CP11ObjBase.h"
#include "objects/RandomFill.h"
#include "session/SessionState.h"
#include "slots/SlotEventCode.h"
#include "slots/SlotEventRecord.h"
#include "slots/TokenDriverFactory.h"
#include "store/CStoreBase.h"

namespace {
constexpr int kConnectTries = 4;
constexpr size_t kPinCacheKeyLength = 8;
} // namespace

CSlot::CSlot(CK_SLOT_ID slotId, std::string slotName, bool firstProcess)
    : slotLock_(std::make_unique<CProcessMutex>()), pinCacheKey_(kPinCacheKeyLength), clock_([] { return time(nullptr); })
{
    Init(slotId, std::move(slotName), firstProcess);
    RandomFill(pinCacheKey_.data(), static_cast<uint32_t>(pinCacheKey_.size()));
}

CSlot::~CSlot()
{
    if (store_)
        store_->ClearSegments();
    store_.reset();
    SetDriver(nullptr);
    // Only this process's handle goes: other processes use the same
    // machine-wide lock for this slot id.
}

std::string CSlot::LockName(CK_SLOT_ID slotId)
{
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "_slot_%lu_mtx", static_cast<unsigned long>(slotId));
    return IpcObjectName(suffix);
}

void CSlot::Init(CK_SLOT_ID slotId, std::string slotName, bool firstProcess)
{
    // A slot that is re-initialised may be read by the application's
    // threads meanwhile; they hold the slot lock when they do.
    bool locked = slotLock_ && slotLock_->IsOpen() && slotLock_->Lock() == kServiceOk;
    struct Release {
        CProcessMutex *lock;
        ~Release()
        {
            if (lock)
                lock->Unlock();
        }
    } release{locked ? slotLock_.get() : nullptr};
    std::unique_lock<std::shared_mutex> alone(softwareUse_);
    firstProcess_ = firstProcess;
    slotId_ = slotId;
    pinTries_.SetSlotId(static_cast<uint32_t>(slotId));
    slotName_ = std::move(slotName);
    present_ = recognized_ = busy_ = reloadOnLock_ = false;
    loginState_ = kLoginPublic;
    timerRunning_ = false;
    timerTimeout_ = 0;
    nextSessionObjectHandle_ = 0x60000001;
    applicationKind_ = 0;
    // The callers re-initialise only slots whose token was detached, so
    // both are normally empty already.
    store_.reset();
    SetDriver(nullptr);
    std::memset(&slotInfo_, 0, sizeof slotInfo_);
    PadCopy(slotInfo_.slotDescription, slotName_.c_str(), sizeof slotInfo_.slotDescription);
    PadCopy(slotInfo_.manufacturerID, g_ModuleConfig.TokenManufacturer, sizeof slotInfo_.manufacturerID);
    slotInfo_.flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
    slotInfo_.hardwareVersion = {1, 0};
    slotInfo_.firmwareVersion = {1, 0};
    lastActivity_ = clock_();
}

CK_RV CSlot::OpenSlotLock()
{
    if (slotLock_->IsOpen())
        return CKR_OK;
    return slotLock_->OpenOrCreate(LockName(slotId_)) == kServiceOk ? CKR_OK : CKR_CANT_LOCK;
}

CK_RV CSlot::AttachToken(const std::string &deviceName, uint32_t deviceType)
{
    present_ = recognized_ = false;
    busy_ = true;
    CK_RV rv = OpenSlotLock();
    if (rv != CKR_OK)
        return rv;
    if (slotLock_->Lock() != kServiceOk)
        return CKR_CANT_LOCK;
    // Released at every return; the transaction below is ended by its own
    // holder first, so the release does not end it a second time.
    struct Release {
        CSlot *slot;
        ~Release()
        {
            slot->Touch();
            slot->slotLock_->Unlock();
        }
    } release{this};
    // Released before the slot lock: no call without it runs meanwhile.
    std::unique_lock<std::shared_mutex> alone(softwareUse_);

    if (deviceName.empty())
        return CKR_OK;
    present_ = true;

    bool transferFailed = false;
    rv = AttachDevice(deviceName, deviceType, &transferFailed);
    // One transfer that went wrong must not leave the token unrecognised
    // until it is plugged again: an attachment that had a driver and could
    // not read the card code or select the application is tried once more
    // with a fresh one. The store's own reads catch up at the next refresh.
    if (transferFailed && driver_) {
        store_.reset();
        SetDriver(nullptr);
        rv = AttachDevice(deviceName, deviceType, &transferFailed);
    }
    return rv;
}

CK_RV CSlot::AttachDevice(const std::string &deviceName, uint32_t deviceType, bool *transferFailed)
{
    recognized_ = false;
    busy_ = true;
    *transferFailed = false;
    std::unique_ptr<CTokenBase> driver = TokenDriverFactory::Create(deviceType, this, deviceName, firstProcess_);
    if (!driver)
        return CKR_HOST_MEMORY;
    CK_RV rv = CKR_DEVICE_ERROR;
    // A token that had its whole time to answer and did not is not asked again.
    for (int attempt = 0; attempt < kConnectTries && rv != CKR_OK && rv != CKR_VENDOR_TOKEN_TIMEOUT; ++attempt)
        rv = driver->Connect();
    if (rv != CKR_OK)
        return CKR_DEVICE_ERROR;

    rv = driver->BeginTransaction();
    if (rv != CKR_OK)
        return rv;
    // Read anew from this token once somebody needs them.
    if (pinTries_.Shared()) {
        driver->SetPinTriesKeeper(&pinTries_);
        pinTries_.Keep(deviceName, nullptr);
    }
    SetDriver(std::move(driver));
    TokenTransactionHolder transaction(driver_.get());

    uint8_t cardCode[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    rv = driver_->GetCosVersion(cardCode);
    *transferFailed = rv == CKR_DEVICE_ERROR;
    if (rv == CKR_OK) {
        busy_ = false;
        recognized_ = std::memcmp(cardCode, g_ModuleConfig.CardCode, 4) == 0 ||
                      std::memcmp(cardCode, kBankingCardCode, 4) == 0;
    }
    busy_ = true;

    CK_RV selected = CKR_OK;
    applicationKind_ = CheckApplication(&selected);
    *transferFailed = *transferFailed || selected == CKR_DEVICE_ERROR;
    if (applicationKind_ != kApplicationKindStore) {
        recognized_ = false;
        return CKR_TOKEN_NOT_RECOGNIZED;
    }
    // The on-card ciphers are listed once the token says it has them, before
    // any key object asks; a token that cannot tell keeps its table.
    static_cast<void>(driver_->ProbeOptionalMechanisms());

    store_ = CreateTokenStore(driver_.get(), this, firstProcess_);
    if (!store_) {
        recognized_ = false;
        return CKR_TOKEN_NOT_RECOGNIZED;
    }
    rv = store_->Load();
    if (rv == CKR_OK)
        rv = store_->PostLoadHook();
    if (rv != CKR_OK) {
        recognized_ = false;
        return rv;
    }
    busy_ = false;
    return CKR_OK;
}

void CSlot::DetachToken(TokenDetach why)
{
    // The slot lock alone, with no token transaction: nothing is sent to the
    // token here. The detachment goes on without the lock when it cannot be
    // taken.
    bool locked = slotLock_->IsOpen() && slotLock_->Lock() == kServiceOk;
    std::unique_lock<std::shared_mutex> alone(softwareUse_);
    if (why != TokenDetach::AttachFailed)
        present_ = false;
    recognized_ = false;
    // A removal told by another process may come after the watching process
    // re-attached the token to fresh copies: those are not ours to erase.
    if (why == TokenDetach::Removed)
        ClearSharedAreas();
    store_.reset();
    objects_.clear();
    loginState_ = kLoginPublic;
    ClearCachedPin();
    timerRunning_ = false;
    timerTimeout_ = 0;
    reloadOnLock_ = false;
    // Taken out under the lock, so no thread that locks the slot afterwards
    // can reach the driver; deleted after the release, since its destructor
    // disconnects the device, and before the calls without the slot lock go
    // on, which found it there.
    std::shared_ptr<CTokenBase> driver = SetDriver(nullptr);
    if (locked)
        slotLock_->Unlock();
    driver.reset();
}

std::shared_ptr<CTokenBase> CSlot::ShareToken() const
{
    std::lock_guard<std::mutex> hold(driverLock_);
    return driver_;
}

std::shared_ptr<CTokenBase> CSlot::SetDriver(std::shared_ptr<CTokenBase> driver)
{
    std::lock_guard<std::mutex> hold(driverLock_);
    driver_.swap(driver);
    return driver;
}

void CSlot::ClearSharedAreas()
{
    // Other processes may hold copies of a token this process failed to
    // attach; the areas go by the slot's names all the same, so that the
    // next token in the slot is read afresh.
    std::unique_ptr<CStoreBase> bare;
    CStoreBase *store = store_.get();
    if (!store) {
        bare = CreateTokenStore(nullptr, this, firstProcess_);
        store = bare.get();
    }
    if (store)
        store->ClearSegments();
}

uint64_t CSlot::CheckApplication(CK_RV *result)
{
    if (!driver_)
        return 0;
    const auto *name = reinterpret_cast<const uint8_t *>(g_K7ModelConfig.ApplicationName);
    CK_RV rv = driver_->SelectApplication(name, sizeof g_K7ModelConfig.ApplicationName);
    if (result)
        *result = rv;
    return rv == CKR_OK ? kApplicationKindStore : 0;
}

void CSlot::DestroyTokenLock()
{
    if (driver_)
        driver_->DestroyLock();
}

bool CSlot::IsHeldByCaller() const { return slotLock_ && slotLock_->IsHeldByCaller(); }

CK_RV CSlot::Lock()
{
    if (!slotLock_->IsOpen())
        return CKR_CANT_LOCK;
    if (slotLock_->Lock() != kServiceOk)
        return CKR_CANT_LOCK;
    // Which of the nested locks began a token transaction, so that each
    // release ends only its own (the token may go while the slot is held).
    // A refused device lock is not reported: the call then runs without it,
    // each exchange taking the device lock for itself, and the release must
    // not end a transaction that an outer lock of this thread still holds.
    const bool transaction = present_ && driver_ && driver_->BeginTransaction() == CKR_OK;
    transactions_.push_back(transaction);
    if (!present_)
        return CKR_OK;
    if (reloadOnLock_.exchange(false)) {
        static_cast<void>(RefreshObjects());
        busy_ = false;
    }
    if (IsLoginExpired() == 1)
        LogOutOfCard();
    else
        Touch();
    if (!IsPublic() && SharedCount(SlotCounter::CardLogouts) != cardLogoutsSeen_)
        RegainCardLogin();
    return CKR_OK;
}

void CSlot::Unlock()
{
    if (!slotLock_->IsHeldByCaller())
        return;
    bool transaction = false;
    if (!transactions_.empty()) {
        transaction = transactions_.back();
        transactions_.pop_back();
    }
    if (transaction && driver_)
        driver_->EndTransaction();
    Touch();
    slotLock_->Unlock();
}

CK_ULONG CSlot::LoginCacheTimeout() const
{
    CK_ULONG timeout = 0;
    if (store_ && store_->GetLoginCacheTimeout(&timeout) != CKR_OK)
        timeout = 0;
    timerTimeout_ = static_cast<uint32_t>(timeout);
    return timeout;
}

uint64_t CSlot::IsLoginExpired()
{
    if (!store_ || !driver_)
        return 2;
    CK_ULONG timeout = LoginCacheTimeout();
    if (timeout == 0 || !timerRunning_)
        return 2;
    double elapsed = difftime(clock_(), lastActivity_);
    if (elapsed > static_cast<double>(timeout / 1000))
        return 1;
    return loginState_ == kLoginPublic ? 1 : 0;
}

uint64_t CSlot::LoginCacheState() const
{
    const uint32_t timeout = timerTimeout_;
    if (timeout == 0)
        return 2;
    if (loginState_ == kLoginPublic)
        return 1;
    if (!timerRunning_)
        return 2;
    return difftime(clock_(), lastActivity_) > static_cast<double>(timeout / 1000) ? 1 : 0;
}

void CSlot::Touch()
{
    if (!store_)
        return;
    // Read at every lock and release, for LoginCacheState.
    const CK_ULONG timeout = LoginCacheTimeout();
    if (loginState_ == kLoginPublic) {
        timerRunning_ = false;
        return;
    }
    if (timeout != 0) {
        lastActivity_ = clock_();
        timerRunning_ = true;
    }
}

void CSlot::SetClock(Clock clock)
{
    clock_ = std::move(clock);
    lastActivity_ = clock_();
}

CK_RV CSlot::Logout()
{
    loginState_ = kLoginPublic;
    ClearCachedPin();
    if (driver_)
        driver_->WipeCachedPin();
    if (store_)
        store_->Logout();
    Touch();
    return CKR_OK;
}

CK_RV CSlot::LogOutOfCard()
{
    const bool loggedIn = !IsPublic();
    CK_RV rv = Logout();
    if (loggedIn)
        EndCardVerification();
    return rv;
}

CK_RV CSlot::LeaveCardUnverified()
{
    CK_RV rv = Logout();
    EndCardVerification();
    return rv;
}

void CSlot::EndCardVerification()
{
    if (!driver_ || !present_)
        return;
    // The card keeps what was verified until its application is left; a
    // card that does not answer is reset by its next power-up anyway.
    (void)driver_->EndCardLogin();
    // Counted under the slot lock: whichever process takes the slot next
    // sees it before it uses the card.
    CountShared(SlotCounter::CardLogouts);
}

void CSlot::UserPinChanged()
{
    CountShared(SlotCounter::PinChanges);
    if (IsPublic())
        EndCardVerification();
}

uint32_t CSlot::SharedCount(SlotCounter counter) const
{
    return QXCSP11Env::IsRunning() ? QXCSP11Env::Instance()->GetSlotManager()->SlotCount(slotId_, counter) : 0;
}

void CSlot::CountShared(SlotCounter counter)
{
    if (QXCSP11Env::IsRunning())
        QXCSP11Env::Instance()->GetSlotManager()->CountSlotEvent(slotId_, counter);
}

void CSlot::SetLoginState(uint64_t state)
{
    loginState_ = state;
    cardLogoutsSeen_ = SharedCount(SlotCounter::CardLogouts);
    pinChangesSeen_ = SharedCount(SlotCounter::PinChanges);
}

void CSlot::RegainCardLogin()
{
    cardLogoutsSeen_ = SharedCount(SlotCounter::CardLogouts);
    // The user stays logged in without being asked, through the PIN kept
    // at the login; without one (an officer keeps none) the login ends.
    if (!IsUserLoggedIn() || ReverifyCachedPin() != CKR_OK)
        Logout();
}

CK_RV CSlot::RefreshObjects()
{
    if (!driver_)
        return CKR_TOKEN_NOT_PRESENT;
    return store_ ? store_->SyncObjects() : CKR_OK;
}

CK_RV CSlot::OnNotifyEvent(const SlotEventRecord *record, uint64_t)
{
    if (!record)
        return CKR_ARGUMENTS_BAD;
    switch (record->EventCode) {
    case kEventTokenArrived:
        present_ = true;
        return CKR_OK;
    case kEventTokenRemoved: {
        present_ = false;
        // Waits until no other thread or process holds the slot.
        CK_RV rv = Lock();
        if (rv != CKR_OK)
            return rv;
        Unlock();
        return CKR_OK;
    }
    case kEventReinitStoreBegin:
    case kEventStoreDetach: {
        // Arrives on the listener thread while an application thread may be
        // inside the store: waits for the slot like the removal.
        CK_RV rv = Lock();
        if (rv != CKR_OK)
            return rv;
        SlotLockHolder hold(this);
        if (store_) {
            store_->Detach();
            Logout();
            busy_ = true;
            reloadOnLock_ = true;
        }
        return CKR_OK;
    }
    case kEventReinitStoreDone: {
        busy_ = false;
        CK_RV rv = Lock();
        if (rv != CKR_OK)
            return rv;
        SlotLockHolder hold(this);
        AttachMadeStore();
        RefreshObjects();
        return CKR_OK;
    }
    case kEventReinitStoreFailed: {
        CK_RV rv = Lock();
        if (rv != CKR_OK)
            return rv;
        SlotLockHolder hold(this);
        RefreshObjects();
        busy_ = false;
        return CKR_OK;
    }
    case kEventEraseTokenDone: {
        // Another process erased the token: what this one holds of its
        // store describes a card that is gone.
        CK_RV rv = Lock();
        if (rv != CKR_OK)
            return rv;
        SlotLockHolder hold(this);
        ForgetStore(false);
        return CKR_OK;
    }
    case kEventPinChanged:
    case kEventPinLocked:
    case kEventLoginFailed: {
        // The kept PIN goes with the login: waits for the slot like the
        // events above.
        CK_RV rv = Lock();
        if (rv != CKR_OK)
            return rv;
        SlotLockHolder hold(this);
        Logout();
        return CKR_OK;
    }
    default:
        return CKR_OK;
    }
}

CK_RV CSlot::GetSlotInfo(CK_SLOT_INFO *info) const
{
    *info = slotInfo_;
    if (present_)
        info->flags |= CKF_TOKEN_PRESENT;
    else
        info->flags &= ~static_cast<CK_FLAGS>(CKF_TOKEN_PRESENT);
    return CKR_OK;
}

CK_RV CSlot::GetSessionState(CK_SESSION_HANDLE session, CK_SESSION_INFO *info) const
{
    std::shared_ptr<CP11Session> found = QXCSP11Env::Instance()->GetSessionManager()->FindSession(session);
    if (!found || !info)
        return CKR_OK;
    info->state = SessionState(found->IsReadWrite(), loginState_);
    if (found->IsReadWrite())
        info->flags |= CKF_RW_SESSION;
    return CKR_OK;
}
