// Peer commands for slots: the PKCS#11 slot entry points as an application
// calls them, and holding a slot's lock across commands.
#include <string>
#include <vector>

#include "PeerCommands.h"
#include "p11/QXCSP11Env.h"
#include "pkcs11/aux_func_list.h"
#include "slots/CSlot.h"
#include "slots/CSlotManager.h"
#include "slots/SlotEventNotifier.h"
#include "slots/SlotEventRecord.h"
#include "store/StoreInitParams.h"
#include "TestTokenSettings.h"

extern "C" CK_RV C_Initialize(CK_VOID_PTR);
extern "C" CK_RV C_Finalize(CK_VOID_PTR);
extern "C" CK_RV C_GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR, CK_ULONG_PTR);
extern "C" CK_RV C_GetSlotInfo(CK_SLOT_ID, CK_SLOT_INFO_PTR);
extern "C" CK_RV C_WaitForSlotEvent(CK_FLAGS, CK_SLOT_ID_PTR, CK_VOID_PTR);
extern "C" CK_RV E_GetAuxFunctionList(AUX_FUNC_LIST **);

namespace {

std::string Rv(CK_RV rv) { return std::to_string(rv); }

CK_FLAGS WaitFlags(const PeerArgs &args) { return !args.empty() && args[0] == "nb" ? CKF_DONT_BLOCK : 0; }

CSlot *SlotOf(const PeerArgs &args)
{
    long long id = 0;
    if (!PeerNumber(args, 0, &id))
        return nullptr;
    return QXCSP11Env::Instance()->GetSlotManager()->GetSlot(static_cast<CK_SLOT_ID>(id));
}

// "p11-init": ok RV
PeerCommand g_init("p11-init", [](const PeerArgs &) { return PeerOk({Rv(C_Initialize(nullptr))}); });

// "p11-finalize": ok RV
PeerCommand g_finalize("p11-finalize", [](const PeerArgs &) { return PeerOk({Rv(C_Finalize(nullptr))}); });

// "slot-list": ok RV ID:PRESENT ... in ascending order
PeerCommand g_list("slot-list", [](const PeerArgs &) {
    CK_ULONG count = 0;
    CK_RV rv = C_GetSlotList(CK_FALSE, nullptr, &count);
    std::vector<CK_SLOT_ID> ids(count);
    if (rv == CKR_OK && count)
        rv = C_GetSlotList(CK_FALSE, ids.data(), &count);
    std::vector<std::string> words{Rv(rv)};
    for (CK_ULONG i = 0; rv == CKR_OK && i < count; ++i) {
        CK_SLOT_INFO info{};
        CK_RV infoRv = C_GetSlotInfo(ids[i], &info);
        bool present = infoRv == CKR_OK && (info.flags & CKF_TOKEN_PRESENT);
        words.push_back(std::to_string(ids[i]) + ":" + (present ? "1" : "0"));
    }
    return PeerOk(words);
});

// "slot-wait [nb]": ok RV SLOT
PeerCommand g_wait("slot-wait", [](const PeerArgs &args) {
    CK_SLOT_ID slot = 0;
    CK_RV rv = C_WaitForSlotEvent(WaitFlags(args), &slot, nullptr);
    return PeerOk({Rv(rv), std::to_string(slot)});
});

// "slot-wait-ex [nb]": ok RV SLOT EVENT PARAMETER
PeerCommand g_waitEx("slot-wait-ex", [](const PeerArgs &args) {
    AUX_FUNC_LIST *aux = nullptr;
    E_GetAuxFunctionList(&aux);
    CK_SLOT_ID slot = 0;
    CK_ULONG event = 0, parameter = 0;
    CK_RV rv = aux->E_WaitForSlotEventEx(WaitFlags(args), &slot, &event, &parameter, nullptr);
    return PeerOk({Rv(rv), std::to_string(slot), std::to_string(event), std::to_string(parameter)});
});

// "slot-lock ID": ok RV; the slot stays held until "slot-unlock ID".
PeerCommand g_lock("slot-lock", [](const PeerArgs &args) {
    CSlot *slot = SlotOf(args);
    return slot ? PeerOk({Rv(slot->Lock())}) : PeerErr("no-slot");
});

PeerCommand g_unlock("slot-unlock", [](const PeerArgs &args) {
    CSlot *slot = SlotOf(args);
    if (!slot)
        return PeerErr("no-slot");
    slot->Unlock();
    return PeerOk({"0"});
});

// "slot-notify ID CODE PARAMETER": announces one event to the others.
PeerCommand g_notify("slot-notify", [](const PeerArgs &args) {
    long long id = 0, code = 0, parameter = 0;
    if (!PeerNumber(args, 0, &id) || !PeerNumber(args, 1, &code) || !PeerNumber(args, 2, &parameter))
        return PeerErr("usage");
    SlotEventNotifier notify(static_cast<CK_SLOT_ID>(id), static_cast<uint32_t>(code),
                             static_cast<uint32_t>(parameter));
    return PeerOk();
});

// "slot-deliver ID CODE [DEVICE]": ok; handles the event as a message from
// another process, as the listener does, whenever the test wants it (a
// message that comes late).
PeerCommand g_deliver("slot-deliver", [](const PeerArgs &args) {
    long long id = 0, code = 0;
    if (!PeerNumber(args, 0, &id) || !PeerNumber(args, 1, &code))
        return PeerErr("usage");
    SlotEventRecord record;
    record.SlotId = static_cast<uint32_t>(id);
    record.EventCode = static_cast<uint32_t>(code);
    if (args.size() > 2)
        record.DeviceName = args[2];
    auto message = NotifyMessage::Encode(record);
    if (!message)
        return PeerErr("encode");
    CSlotManager::OnProcessNotify(QXCSP11Env::Instance()->GetSlotManager(), message->data(),
                                  static_cast<uint32_t>(message->size()));
    return PeerOk();
});

// "aux-reinit ID LABEL": ok RV of E_ReinitTokenStore with the test PINs
// (6 tries each, 2 RSA key files, 8192-byte zones, any card code)
PeerCommand g_auxReinit("aux-reinit", [](const PeerArgs &args) {
    long long id = 0;
    if (args.size() < 2 || !PeerNumber(args, 0, &id))
        return PeerErr("usage: aux-reinit ID LABEL");
    AUX_FUNC_LIST *aux = nullptr;
    E_GetAuxFunctionList(&aux);
    StoreInitParams params{};
    params.Version[0] = params.Version[1] = 0x01;
    params.Label = args[1].c_str();
    params.SoPin = VARNEX_TEST_SO_PIN;
    params.UserPin = VARNEX_TEST_USER_PIN;
    params.SoPinTries = params.UserPinTries = 6;
    params.RsaKeyFileCount = 2;
    params.PublicZoneSize = params.PrivateZoneSize = 8192;
    params.CosCheckMode = 3;
    return PeerOk({Rv(aux->E_ReinitTokenStore(static_cast<CK_SLOT_ID>(id), &params))});
});

} // namespace
