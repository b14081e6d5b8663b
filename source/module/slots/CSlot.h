#pragma once

#include <atomic>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "ipc/CProcessMutex.h"
#include "core/SecureBuffer.h"
#include "objects/IObjectSlot.h"
#include "slots/SlotPinTries.h"
#include "pkcs11/varnex_pkcs11.h"
#include "slots/SharedSlotTable.h"

class CP11AsymKeyObj;
class CP11ObjBase;
class CP11Obj_Container;
class CP11Session;
class CStoreBase;
class CTokenBase;
struct SlotEventRecord;
struct StoreInitParams;

// Login states of a slot.
inline constexpr uint64_t kLoginPublic = 10;
inline constexpr uint64_t kLoginSecurityOfficer = 13;
inline constexpr uint64_t kLoginUser = 15;

// Application kind of a token that answers the selection of the on-token
// application.
inline constexpr uint64_t kApplicationKindStore = 0x20000;

// Why a slot lets its token go (CSlot::DetachToken).
enum class TokenDetach {
    // The attachment failed; the token stays in the slot.
    AttachFailed,
    // This process's device monitor saw the device go.
    Removed,
    // Another process told of the removal. Its message may come after that
    // process has re-attached a quickly re-plugged token.
    RemovedElsewhere,
};

// One PKCS#11 slot: the token's driver and object store, the object cache,
// the login state with its timer, and the slot's machine-wide lock, which
// serialises every use of the slot across all threads of all processes.
//
// The cache shares its objects: FindObject hands out that ownership, so an
// object stays usable by whoever holds it after a destroy, a detachment or
// a reload has dropped it from the cache.
class CSlot : public IObjectSlot {
public:
    using ObjectMap = std::map<CK_OBJECT_HANDLE, std::shared_ptr<CP11ObjBase>>;

    CSlot(CK_SLOT_ID slotId, std::string slotName, bool firstProcess);
    virtual ~CSlot();
    CSlot(const CSlot &) = delete;
    CSlot &operator=(const CSlot &) = delete;

    // Re-initialises a slot whose token has gone.
    void Init(CK_SLOT_ID slotId, std::string slotName, bool firstProcess);
    CK_RV AttachToken(const std::string &deviceName, uint32_t deviceType);
    // Only a removal this process saw erases the store's shared copies for
    // every process; any other detachment closes this process's own.
    void DetachToken(TokenDetach why);
    // The selection's own result goes to result when it is given.
    uint64_t CheckApplication(CK_RV *result = nullptr);
    void DestroyTokenLock();

    // The shared slot table, where the token's PIN retry bytes are kept
    // for every process; set by the slot manager before the slot is used.
    void SharePinTries(CShareMemory *slotTable) { pinTries_.SetArea(slotTable); }

    CK_RV Lock();
    void Unlock();
    // True when the calling thread holds the slot's lock.
    bool IsHeldByCaller() const;
    // Keeps the slot's driver, and what the driver knows, from being taken
    // away or replaced while a call runs without the slot lock on session
    // objects in the module's software. Attaching, detaching and
    // re-initialising wait for every such hold.
    std::shared_lock<std::shared_mutex> HoldForSoftwareUse() const
    {
        return std::shared_lock<std::shared_mutex>(softwareUse_);
    }
    uint64_t IsLoginExpired();
    // The login cache's state for a caller that does not hold the slot,
    // from what the last lock or release saw: 2 without a time-out (or a
    // store), 1 when nobody is logged in or the login has been idle too
    // long, else 0.
    uint64_t LoginCacheState() const;
    void Touch();
    // Ends the login; the kept PIN goes with it, and the driver's copy of
    // what its verify sent.
    CK_RV Logout();
    // The logout of a process that leaves (C_Logout, its last session, the
    // login timer, C_Finalize): a login ends as Logout does, and the card's
    // PIN state with it, so that no process of the user finds the card
    // still verified. Nothing is sent for a slot nobody logged in on.
    CK_RV LogOutOfCard();
    // The same for a PIN verified outside any login that is to end here (a
    // PIN window whose session closed meanwhile): the card's PIN state
    // ends whatever the slot's login state.
    CK_RV LeaveCardUnverified();
    // The clock of the login timer; tests inject their own.
    using Clock = std::function<time_t()>;
    void SetClock(Clock clock);

    // Login and the kept PIN; the caller holds the slot.
    // Verifies the PIN on the token, keeps the PIN flags in step and logs in.
    CK_RV Login(CK_USER_TYPE userType, const uint8_t *pin, CK_ULONG length);
    // The same bookkeeping for a PIN verified elsewhere (the PIN window).
    CK_RV CompleteLogin(CK_USER_TYPE userType);
    // DES-ECB of the driver's 16-byte PIN block under the slot's own key.
    CK_RV EncryptPin(const uint8_t *block, CK_ULONG length, uint8_t *out, CK_ULONG *outLength);
    void StoreEncryptedPin(const uint8_t *data, CK_ULONG length);
    // Verifies the kept PIN again, only while the user is logged in and the
    // PIN has not changed since the login.
    CK_RV ReverifyCachedPin();
    // After a successful change of the user PIN, under the slot lock: no
    // process tries a PIN kept from before on the card, and a change made
    // outside a login (which verified the old PIN) leaves the card
    // unverified.
    void UserPinChanged();
    void ClearCachedPin();
    const SecureBuffer &GetKeptPin() const { return keptPin_; }
    // Re-initialises the token's store under the SO PIN; needs a slot with
    // no session of this process.
    CK_RV InitToken(const uint8_t *soPin, CK_ULONG length, const uint8_t label[32]);

    CK_RV OnNotifyEvent(const SlotEventRecord *record, uint64_t parameter);
    // A client's raw command to the token, under the caller's slot lock.
    CK_RV SendVendorCommand(const uint8_t *command, uint64_t length, uint8_t *response, uint64_t *responseLength,
                            uint64_t mode, const uint8_t *key, uint64_t keyLength);
    // Replaces the token's store with one made from the block (a copy of it
    // is used); needs a slot with no session of this process.
    CK_RV ReinitTokenStore(const StoreInitParams *params);
    // The token was erased: its store, the cache and the login go, and the
    // token stays attached but not recognised until a store is made anew.
    // shared: also erase the store's shared areas (the erasing process).
    void ForgetStore(bool shared);
    // The device has gone: the slot no longer lists a token, before its
    // detachment waits for the slot lock.
    void MarkTokenRemoved() { present_ = false; }
    CK_RV GetSlotInfo(CK_SLOT_INFO *info) const;
    CK_RV RefreshObjects();

    // The object cache and object operations. The caller holds the slot,
    // FindObject aside (its callers are inside calls that hold it). A null
    // session is the module's own call (key unwrapping).
    bool AddObject(const std::shared_ptr<CP11ObjBase> &object);
    std::shared_ptr<CP11ObjBase> FindObject(CK_OBJECT_HANDLE handle) override;
    CP11ObjBase *FindContainer(CK_OBJECT_HANDLE member) override;
    void VisitObjects(const std::function<bool(CP11ObjBase &object)> &visitor) override;
    // Writes a changed token object back; its caller commits.
    CK_RV UpdateTokenObject(CP11ObjBase *object);
    // C_SetAttributeValue's change of a cached object, a token object
    // written back and committed; on any failure the object, the store and
    // the token stay as they were. The caller has applied the access rules.
    CK_RV ChangeObject(CP11ObjBase &object, const CK_ATTRIBUTE *pTemplate, CK_ULONG count);
    CK_RV CreateObject(const CK_ATTRIBUTE *pTemplate, CK_ULONG count, CK_OBJECT_HANDLE *handle,
                       CP11Session *session);
    // Two objects made together (the halves of an imported key pair), each
    // with the session its checks use: both, or neither, reach the cache
    // and the token.
    CK_RV CreateObjectPair(const CK_ATTRIBUTE *firstTemplate, CK_ULONG firstCount, CP11Session *firstSession,
                           const CK_ATTRIBUTE *secondTemplate, CK_ULONG secondCount, CP11Session *secondSession,
                           CK_OBJECT_HANDLE *first, CK_OBJECT_HANDLE *second);
    CK_RV DestroyObject(CK_OBJECT_HANDLE handle, CP11Session *session);
    // Session objects end with the session that made them; under the slot lock.
    void DropSessionObjects(CK_SESSION_HANDLE owner);
    // Destroys every cached object whose CKA_ID matches the reference's.
    CK_RV DestroyObjectsById(CK_OBJECT_HANDLE reference);
    // The first container in handle order with that name, case aside.
    CP11ObjBase *FindContainerNoCase(const char *name);
    // Before a search: the first container's certificates take the IDs of
    // their public keys, and a trailing zero byte of a cached ID becomes 1.
    CK_RV SyncContainerIds();
    CK_RV NormalizeObjectIds();

    // A secret key made from random bytes, a session or token object.
    CK_RV GenerateKey(const CK_MECHANISM *mechanism, const CK_ATTRIBUTE *pTemplate, CK_ULONG count,
                      CK_OBJECT_HANDLE *key, CP11Session *session);
    // An RSA pair in the module (both session keys) or on the token, an SM2
    // pair on the token; token pairs are stored, or nothing is.
    CK_RV GenerateKeyPair(const CK_MECHANISM *mechanism, const CK_ATTRIBUTE *publicTemplate, CK_ULONG publicCount,
                          const CK_ATTRIBUTE *privateTemplate, CK_ULONG privateCount, CK_OBJECT_HANDLE *publicHandle,
                          CK_OBJECT_HANDLE *privateHandle, CP11Session *session);

    // Key files, judged by the cached token keys; the caller holds the slot.
    CK_RV FindFreeRsaKeyIndex(uint8_t *index) override;
    CK_RV FindFreeSm2KeyIndex(uint8_t *index) override;
    CK_RV FindRsaKeyIndexByModulus(const uint8_t *modulus, CK_ULONG length, uint8_t *index) override;

    CK_SLOT_ID GetSlotId() const { return slotId_; }
    const std::string &GetSlotName() const { return slotName_; }
    CTokenBase *GetToken() const override { return driver_.get(); }
    // The driver for a caller that does not hold the slot: it stays alive
    // until that caller lets it go, though a removal detaches it meanwhile.
    std::shared_ptr<CTokenBase> ShareToken() const;
    CStoreBase *GetStore() const override { return store_.get(); }
    ObjectMap &GetObjectMap() { return objects_; }
    SecureBuffer *GetInitPinData() { return &initPinData_; }
    bool IsTokenPresent() const { return present_; }
    bool IsTokenRecognized() const { return recognized_; }
    bool IsStoreReady() const { return !busy_; }
    bool IsPublic() const { return loginState_ == kLoginPublic; }
    bool IsUserLoggedIn() const override { return loginState_ == kLoginUser; }
    bool IsSOLoggedIn() const { return loginState_ == kLoginSecurityOfficer; }
    uint64_t GetLoginState() const { return loginState_; }
    // A login's state without its card exchange (for tests); the card counts
    // as verified as of now, as after a login.
    void SetLoginState(uint64_t state);
    bool IsTimerRunning() const { return timerRunning_; }
    // The state of one of this process's sessions on the slot, written into
    // info->state, with CKF_RW_SESSION added to info->flags for a
    // read-write session; the other fields are the caller's.
    CK_RV GetSessionState(CK_SESSION_HANDLE session, CK_SESSION_INFO *info) const;

    // Name of the machine-wide lock of a slot id.
    static std::string LockName(CK_SLOT_ID slotId);

private:
    // The checks and the object of a creation, not yet cached or stored.
    CK_RV BuildCreatedObject(const CK_ATTRIBUTE *pTemplate, CK_ULONG count, CP11Session *session,
                             std::shared_ptr<CP11ObjBase> *out);
    CK_RV OpenSlotLock();
    // One try of the attachment, under the slot lock: a driver, the card
    // code, the application and the store. transferFailed: the card code or
    // the selection of the application failed on the way to the token.
    CK_RV AttachDevice(const std::string &deviceName, uint32_t deviceType, bool *transferFailed);
    // The store (and with shared its shared areas), the cache and the login
    // go; the caller holds the slot.
    void DropStore(bool shared);
    // Reads the store that another process made on a token this process
    // holds none of (erased, or never recognised); the caller holds the slot.
    void AttachMadeStore();
    // Puts a driver in (or none) and returns the one it replaces.
    std::shared_ptr<CTokenBase> SetDriver(std::shared_ptr<CTokenBase> driver);
    void ClearSharedAreas();
    // Containers with a name, ordered by name, the lower handle first.
    std::vector<CP11Obj_Container *> CollectContainersByName();
    bool SyncIdPair(CP11ObjBase *publicKey, CP11ObjBase *certificate);
    // Destroys a cached token object on the token, tells the other
    // processes (event 4) and drops it from the cache; the caller holds it.
    CK_RV DestroyTokenObject(CP11ObjBase &object);
    CK_ULONG LoginCacheTimeout() const;
    // Ends the card's PIN state and counts it for the other processes.
    void EndCardVerification();
    // After another process left the card unverified under this login.
    void RegainCardLogin();
    // A shared count of the slot, 0 for a slot of its own (a test's).
    uint32_t SharedCount(SlotCounter counter) const;
    void CountShared(SlotCounter counter);
    CK_RV DecryptPin(const uint8_t *block, CK_ULONG length, uint8_t *out);
    // Writes the stored flags word when the PIN bits of userType change.
    void UpdatePinFlags(CK_USER_TYPE userType, bool verified, CK_FLAGS driverFlags);
    CK_RV FinishLogin(CK_USER_TYPE userType);
    CK_RV GenerateSecretKey(const CK_MECHANISM *mechanism, const CK_ATTRIBUTE *pTemplate, CK_ULONG count,
                            std::shared_ptr<CP11ObjBase> *out);
    struct KeyPair {
        std::shared_ptr<CP11AsymKeyObj> publicKey;
        std::shared_ptr<CP11AsymKeyObj> privateKey;
    };
    // The two objects with their templates and CKA_LOCAL.
    CK_RV MakeKeyPairObjects(const CK_ATTRIBUTE *publicTemplate, CK_ULONG publicCount,
                             const CK_ATTRIBUTE *privateTemplate, CK_ULONG privateCount, KeyPair *pair);
    CK_RV BuildRsaKeyPairObjects(const CK_ATTRIBUTE *publicTemplate, CK_ULONG publicCount,
                                 const CK_ATTRIBUTE *privateTemplate, CK_ULONG privateCount, KeyPair *pair);
    CK_RV BuildSm2KeyPairObjects(const CK_ATTRIBUTE *publicTemplate, CK_ULONG publicCount,
                                 const CK_ATTRIBUTE *privateTemplate, CK_ULONG privateCount, KeyPair *pair);
    CK_RV NameKeyPairContainers(const KeyPair &pair);
    CK_RV GenerateSoftRsaKeyPair(CP11AsymKeyObj &publicKey, CP11AsymKeyObj &privateKey);
    // The token's generation, announced (events 0x106 to 0x108) once a
    // free key file is found.
    CK_RV GenerateTokenRsaKeyPair(CP11AsymKeyObj &publicKey, CP11AsymKeyObj &privateKey);
    CK_RV GenerateTokenSm2KeyPair(CP11AsymKeyObj &publicKey, CP11AsymKeyObj &privateKey);

    uint64_t applicationKind_ = 0;
    CK_SLOT_ID slotId_ = 0;
    std::string slotName_;
    CK_SLOT_INFO slotInfo_{};
    // Read without the slot lock (slot lists, token checks) while the monitor
    // and listener threads change them.
    std::atomic<bool> present_{false};
    std::atomic<bool> recognized_{false};
    std::atomic<bool> busy_{false};
    // Set when another process's store re-creation detached the store: the
    // next lock reloads it, since the re-creator held the slot throughout
    // and may have died before its end event.
    std::atomic<bool> reloadOnLock_{false};
    std::unique_ptr<CProcessMutex> slotLock_;
    // Changed under the slot lock; read without it by C_GetSessionInfo.
    std::atomic<uint64_t> loginState_{kLoginPublic};
    // The shared count of card logouts (CSlotManager::CardLogouts) when
    // this process's login last verified: another count at a lock means
    // the card was left unverified under the login.
    uint32_t cardLogoutsSeen_ = 0;
    // The shared count of PIN changes at the login.
    uint32_t pinChangesSeen_ = 0;
    bool firstProcess_ = false;
    ObjectMap objects_;
    uint64_t nextSessionObjectHandle_ = 0x60000001;
    SecureBuffer pinCacheKey_;
    SecureBuffer keptPin_;
    std::unique_ptr<CStoreBase> store_;
    // Shared with callers that do not hold the slot (ShareToken); set and
    // taken away under driverLock_ as well as the slot lock.
    std::shared_ptr<CTokenBase> driver_;
    mutable std::mutex driverLock_;
    // Shared by the calls that run without the slot lock; taken alone, after
    // the slot lock, by whatever replaces or removes the driver.
    mutable std::shared_mutex softwareUse_;
    SecureBuffer initPinData_;
    SlotPinTries pinTries_;
    // Changed under the slot lock; read without it by LoginCacheState.
    std::atomic<bool> timerRunning_{false};
    std::atomic<time_t> lastActivity_{0};
    // The store's time-out as the slot last read it; 0 without a store.
    mutable std::atomic<uint32_t> timerTimeout_{0};
    Clock clock_;
    // One entry per nested Lock of the holding thread: whether it began a
    // token transaction. Changed only under the slot lock.
    std::vector<bool> transactions_;
};

// Keeps a slot taken with CSlot::Lock until the scope ends.
class SlotLockHolder {
public:
    explicit SlotLockHolder(CSlot *slot) : slot_(slot) {}
    virtual ~SlotLockHolder()
    {
        if (slot_)
            slot_->Unlock();
    }
    SlotLockHolder(const SlotLockHolder &) = delete;
    SlotLockHolder &operator=(const SlotLockHolder &) = delete;

private:
    CSlot *slot_;
};
