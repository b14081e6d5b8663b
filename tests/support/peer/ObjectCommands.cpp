// Peer commands for the slot's object operations on the module's slots
// (after p11-init), as the object entry points call them: the slot held,
// the cache refreshed, and no session (the module's own calls).
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <iterator>
#include <string>
#include <vector>

#include "PeerCommands.h"
#include "p11/QXCSP11Env.h"
#include "drivers/CTokenBase.h"
#include "drivers/PinInfo.h"
#include "objects/CP11AsymKeyObj.h"
#include "objects/CP11ObjBase.h"
#include "slots/CSlot.h"
#include "store/CStoreBase.h"
#include "store/StoreInitParams.h"
#include "TestTokenSettings.h"

namespace {

std::string Rv(CK_RV rv) { return std::to_string(rv); }

std::string Hex(CK_ULONG value)
{
    char text[24];
    std::snprintf(text, sizeof text, "%lx", static_cast<unsigned long>(value));
    return text;
}

std::vector<uint8_t> FromHex(const std::string &hex)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The module's slot of the first argument, held (and refreshed) for a scope.
class HeldSlot {
public:
    explicit HeldSlot(const PeerArgs &args, bool refresh = true)
    {
        long long id = 0;
        if (!PeerNumber(args, 0, &id)) {
            rv_ = CKR_ARGUMENTS_BAD;
            return;
        }
        slot_ = QXCSP11Env::Instance()->GetSlotManager()->GetSlot(static_cast<CK_SLOT_ID>(id));
        if (!slot_) {
            rv_ = CKR_SLOT_ID_INVALID;
            return;
        }
        rv_ = slot_->Lock();
        if (rv_ != CKR_OK) {
            slot_ = nullptr;
            return;
        }
        if (refresh)
            rv_ = slot_->RefreshObjects();
    }
    ~HeldSlot()
    {
        if (slot_)
            slot_->Unlock();
    }
    HeldSlot(const HeldSlot &) = delete;
    HeldSlot &operator=(const HeldSlot &) = delete;

    CK_RV Result() const { return rv_; }
    CSlot *operator->() const { return slot_; }
    CSlot *Get() const { return slot_; }

private:
    CSlot *slot_ = nullptr;
    CK_RV rv_ = CKR_OK;
};

std::string Create(const PeerArgs &args, std::vector<CK_ATTRIBUTE> t)
{
    HeldSlot slot(args);
    if (slot.Result() != CKR_OK)
        return PeerOk({Rv(slot.Result()), "0"});
    CK_OBJECT_HANDLE handle = 0;
    CK_RV rv = slot->CreateObject(t.data(), t.size(), &handle, nullptr);
    return PeerOk({Rv(rv), std::to_string(handle)});
}

const CK_BBOOL kYes = CK_TRUE;
const CK_BBOOL kNo = CK_FALSE;

// "obj-create ID VALUE [private]": ok RV HANDLE of a token data object
PeerCommand g_create("obj-create", [](const PeerArgs &args) {
    if (args.size() < 2)
        return PeerErr("usage: obj-create ID VALUE [private]");
    static const CK_OBJECT_CLASS data = CKO_DATA;
    const bool isPrivate = args.size() > 2 && args[2] == "private";
    return Create(args, {{CKA_CLASS, const_cast<CK_OBJECT_CLASS *>(&data), sizeof data},
                         {CKA_TOKEN, const_cast<CK_BBOOL *>(&kYes), 1},
                         {CKA_PRIVATE, const_cast<CK_BBOOL *>(isPrivate ? &kYes : &kNo), 1},
                         {CKA_VALUE, const_cast<char *>(args[1].data()), args[1].size()}});
});

// "obj-create-cert ID DERFILE CKAID": ok RV HANDLE of a public token X.509
// certificate, whose container is named from its ID (hexadecimal).
PeerCommand g_createCert("obj-create-cert", [](const PeerArgs &args) {
    if (args.size() < 3)
        return PeerErr("usage: obj-create-cert ID DERFILE CKAID");
    std::ifstream in(args[1], std::ios::binary);
    const std::vector<uint8_t> der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<uint8_t> id = FromHex(args[2]);
    if (der.empty() || id.empty())
        return PeerErr("no certificate or ID");
    static const CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    static const CK_CERTIFICATE_TYPE type = CKC_X_509;
    return Create(args, {{CKA_CLASS, const_cast<CK_OBJECT_CLASS *>(&cls), sizeof cls},
                         {CKA_CERTIFICATE_TYPE, const_cast<CK_CERTIFICATE_TYPE *>(&type), sizeof type},
                         {CKA_TOKEN, const_cast<CK_BBOOL *>(&kYes), 1},
                         {CKA_ID, const_cast<uint8_t *>(id.data()), id.size()},
                         {CKA_VALUE, const_cast<uint8_t *>(der.data()), der.size()}});
});

// "obj-destroy ID HANDLE": ok RV
PeerCommand g_destroy("obj-destroy", [](const PeerArgs &args) {
    long long handle = 0;
    if (!PeerNumber(args, 1, &handle))
        return PeerErr("usage: obj-destroy ID HANDLE");
    HeldSlot slot(args);
    if (slot.Result() != CKR_OK)
        return PeerOk({Rv(slot.Result())});
    return PeerOk({Rv(slot->DestroyObject(static_cast<CK_OBJECT_HANDLE>(handle), nullptr))});
});

// "obj-key ID HANDLE": ok RV KEYFILE MODULUS of a cached key object, after a
// refresh; the modulus in hexadecimal.
PeerCommand g_key("obj-key", [](const PeerArgs &args) {
    long long handle = 0;
    if (!PeerNumber(args, 1, &handle))
        return PeerErr("usage: obj-key ID HANDLE");
    HeldSlot slot(args);
    if (slot.Result() != CKR_OK)
        return PeerOk({Rv(slot.Result())});
    auto key = std::dynamic_pointer_cast<CP11AsymKeyObj>(slot->FindObject(static_cast<CK_OBJECT_HANDLE>(handle)));
    if (!key)
        return PeerOk({Rv(CKR_OBJECT_HANDLE_INVALID)});
    std::string modulus;
    if (const CP11ObjAttr *attr = key->GetAttr(CKA_MODULUS))
        for (CK_ULONG i = 0; i < attr->GetValueLen(); ++i) {
            char byte[3];
            std::snprintf(byte, sizeof byte, "%02x", attr->GetValue()[i]);
            modulus += byte;
        }
    return PeerOk({Rv(CKR_OK), std::to_string(key->GetKeyFileIndex()), modulus.empty() ? "-" : modulus});
});

// "obj-list ID": ok RV HANDLE:CLASS:CONTAINER ... after a refresh, in handle
// order; CLASS in hexadecimal, CONTAINER the handle of the container that
// lists the object (0 for none).
PeerCommand g_list("obj-list", [](const PeerArgs &args) {
    HeldSlot slot(args);
    std::vector<std::string> words{Rv(slot.Result())};
    if (slot.Result() != CKR_OK)
        return PeerOk(words);
    slot->VisitObjects([&](CP11ObjBase &object) {
        const CP11ObjAttr *cls = object.GetAttr(CKA_CLASS);
        const CP11ObjBase *container = slot->FindContainer(object.GetHandle());
        words.push_back(std::to_string(object.GetHandle()) + ":" + Hex(cls ? cls->GetULong() : ~0u) + ":" +
                        std::to_string(container ? container->GetHandle() : 0));
        return true;
    });
    return PeerOk(words);
});

// "obj-reinit ID SOPIN LABEL": ok RV of the store's re-initialisation
PeerCommand g_reinit("obj-reinit", [](const PeerArgs &args) {
    if (args.size() < 3)
        return PeerErr("usage: obj-reinit ID SOPIN LABEL");
    HeldSlot slot(args);
    if (slot.Result() != CKR_OK)
        return PeerOk({Rv(slot.Result())});
    if (!slot->GetStore())
        return PeerOk({Rv(CKR_TOKEN_NOT_RECOGNIZED)});
    const auto *pin = reinterpret_cast<const uint8_t *>(args[1].data());
    return PeerOk({Rv(slot->GetStore()->ReInitToken(pin, args[1].size(), args[2].c_str()))});
});

// "obj-create-store ID PUBLIC PRIVATE": ok RV of a new store with those
// zone sizes, made by a fresh store object on the slot's token
PeerCommand g_createStore("obj-create-store", [](const PeerArgs &args) {
    long long publicSize = 0, privateSize = 0;
    if (!PeerNumber(args, 1, &publicSize) || !PeerNumber(args, 2, &privateSize))
        return PeerErr("usage: obj-create-store ID PUBLIC PRIVATE");
    // As the store's re-creation: nothing is read before.
    HeldSlot slot(args, false);
    if (!slot.Get() || !slot->GetToken() || !slot->GetStore())
        return PeerOk({Rv(CKR_TOKEN_NOT_PRESENT)});
    std::unique_ptr<CStoreBase> store = CreateTokenStore(slot->GetToken(), slot.Get(), false);
    StoreInitParams params{};
    params.Version[0] = params.Version[1] = 0x01;
    params.Label = "created";
    params.SoPin = VARNEX_TEST_SO_PIN;
    params.UserPin = VARNEX_TEST_USER_PIN;
    params.SoPinTries = params.UserPinTries = 6;
    params.RsaKeyFileCount = 2;
    params.PublicZoneSize = static_cast<uint64_t>(publicSize);
    params.PrivateZoneSize = static_cast<uint64_t>(privateSize);
    slot->GetStore()->ClearSegments();
    return PeerOk({Rv(store->CreateStore(&params))});
});

// "obj-write-file ID FID OFFSET HEX": ok RV; bytes written into a card
// file (FID in hexadecimal) behind the store's back
PeerCommand g_writeFile("obj-write-file", [](const PeerArgs &args) {
    long long offset = 0;
    if (args.size() < 4 || !PeerNumber(args, 2, &offset))
        return PeerErr("usage: obj-write-file ID FID OFFSET HEX");
    HeldSlot slot(args, false);
    if (!slot.Get() || !slot->GetToken())
        return PeerOk({Rv(CKR_TOKEN_NOT_PRESENT)});
    const auto file = static_cast<uint16_t>(std::stoul(args[1], nullptr, 16));
    const std::vector<uint8_t> bytes = FromHex(args[3]);
    CK_RV rv = slot->GetToken()->SelectFile(file);
    if (rv == CKR_OK)
        rv = slot->GetToken()->UpdateBinary(file, static_cast<uint64_t>(offset), bytes.data(), bytes.size());
    return PeerOk({Rv(rv)});
});

// "obj-token ID": ok RV FLAGS LABEL (flags in hexadecimal, blanks of the
// label as '_')
PeerCommand g_token("obj-token", [](const PeerArgs &args) {
    HeldSlot slot(args);
    CK_TOKEN_INFO info{};
    CK_RV rv = slot.Result() != CKR_OK ? slot.Result()
               : slot->GetStore()         ? slot->GetStore()->GetTokenInfo(&info)
                                          : CKR_TOKEN_NOT_RECOGNIZED;
    std::string label(reinterpret_cast<const char *>(info.label), sizeof info.label);
    std::replace(label.begin(), label.end(), ' ', '_');
    return PeerOk({Rv(rv), Hex(info.flags), label});
});

// "obj-verify ID user|so PIN": ok RV of the card's PIN check
PeerCommand g_verify("obj-verify", [](const PeerArgs &args) {
    if (args.size() < 3)
        return PeerErr("usage: obj-verify ID user|so PIN");
    HeldSlot slot(args);
    if (slot.Result() != CKR_OK)
        return PeerOk({Rv(slot.Result())});
    uint16_t statusWord = 0;
    const auto *pin = reinterpret_cast<const uint8_t *>(args[2].data());
    return PeerOk({Rv(slot->GetToken()->VerifyPin(true, args[1] == "so" ? CKU_SO : CKU_USER, pin, args[2].size(),
                                                  &statusWord))});
});

// "obj-tries ID": ok SO_LEFT USER_LEFT
PeerCommand g_tries("obj-tries", [](const PeerArgs &args) {
    HeldSlot slot(args);
    PinInfo pin{};
    if (slot.Result() != CKR_OK || slot->GetToken()->GetPinInfo(&pin) != CKR_OK)
        return PeerErr("no PIN state");
    return PeerOk({std::to_string(pin.SoTriesLeft), std::to_string(pin.UserTriesLeft)});
});

} // namespace
