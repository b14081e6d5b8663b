// A card personalised by the emulator is the card that the module's own
// store creation makes of a blank one with the same values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "p11/QXCSP11Env.h"
#include "drivers/TokenTransactionHolder.h"
#include "slots/CSlot.h"
#include "store/CStoreBase.h"
#include "store/StoreInitParams.h"
#include "support/TokenEmulator.h"

extern "C" CK_RV C_Initialize(CK_VOID_PTR);
extern "C" CK_RV C_Finalize(CK_VOID_PTR);

namespace {

const char *const kStoreFiles[] = {"2F01", "FFFD", "A001", "A002", "A003"};

std::string RuntimeFile(const std::string &name) { return std::string(std::getenv("XDG_RUNTIME_DIR")) + "/" + name; }

// The card entry of a state file: the whole card, keys and PIN records too.
std::string CardEntry(const std::string &file)
{
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("card=", 0) == 0)
            return line;
    return {};
}

struct CardImage {
    std::string tree;
    std::map<std::string, std::vector<uint8_t>> files;
    std::string card;
};

CardImage Capture(TokenEmulator &emulator, const std::string &location, const std::string &copy)
{
    CardImage image;
    image.tree = emulator.Files(location);
    for (const char *fid : kStoreFiles)
        image.files[fid] = emulator.FileBytes(location, fid);
    EXPECT_TRUE(emulator.Save(location, copy));
    image.card = CardEntry(copy);
    return image;
}

// The module's store creation on the slot's token, as C_InitToken of a
// client with a parameter block would run it.
CK_RV CreateStore(const PersonalisedToken &values)
{
    StoreInitParams params{};
    params.Version[0] = 0x01;
    params.Version[1] = 0x01;
    params.Label = values.label.c_str();
    params.SoPin = values.soPin.c_str();
    params.UserPin = values.userPin.c_str();
    params.SoPinTries = static_cast<uint8_t>(values.soTries);
    params.UserPinTries = static_cast<uint8_t>(values.userTries);
    params.RsaKeyFileCount = static_cast<uint8_t>(values.rsaKeyFiles);
    params.Sm2KeyFileCount = static_cast<uint8_t>(values.sm2KeyFiles);
    params.PublicZoneSize = values.publicZone;
    params.PrivateZoneSize = values.privateZone;
    CSlot *slot = QXCSP11Env::Instance()->GetSlotManager()->GetSlot(1);
    if (!slot || slot->Lock() != CKR_OK)
        return CKR_GENERAL_ERROR;
    SlotLockHolder hold(slot);
    // A blank card has no store yet: the slot holds only its driver.
    CTokenBase *driver = slot->GetToken();
    if (!driver || slot->GetStore())
        return CKR_TOKEN_NOT_PRESENT;
    if (CK_RV rv = driver->BeginTransaction(); rv != CKR_OK)
        return rv;
    TokenTransactionHolder transaction(driver);
    std::unique_ptr<CStoreBase> store = CreateTokenStore(driver, slot, true);
    if (CK_RV rv = store->ClearSegments(); rv != CKR_OK)
        return rv;
    const CK_RV rv = store->CreateStore(&params);
    store->ClearSegments();
    return rv;
}

TEST(PersonalisedCard, HoldsWhatTheModulesStoreCreationMakesOfABlankCard)
{
    PersonalisedToken values;
    values.label = "Same card twice";
    values.soPin = "A1b2C3d4";
    values.userPin = "9876";
    values.soTries = 7;
    values.userTries = 4;
    values.rsaKeyFiles = 2;
    values.sm2KeyFiles = 1;
    values.publicZone = 3000;
    values.privateZone = 1200;

    TokenEmulator emulator;
    // The same location gives both cards the same serial.
    ASSERT_EQ(emulator.PlugPersonalised("6b", RuntimeFile("personalised.state"), values), "0000006b");
    const CardImage personalised = Capture(emulator, "6b", RuntimeFile("personalised.copy"));
    ASSERT_TRUE(emulator.Unplug("6b"));

    ASSERT_EQ(emulator.Plug("k7", "6b", RuntimeFile("blank.state")), "0000006b");
    EXPECT_EQ(emulator.Files("6b"), "");
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(CreateStore(values), CKR_OK);
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    const CardImage initialised = Capture(emulator, "6b", RuntimeFile("initialised.copy"));

    EXPECT_EQ(personalised.tree, initialised.tree);
    // Whole files: a byte-by-byte print of a zone would drown the message.
    for (const char *fid : kStoreFiles)
        EXPECT_TRUE(personalised.files.at(fid) == initialised.files.at(fid)) << "file " << fid << " differs";
    EXPECT_EQ(personalised.files.at("A001").size(), 474u);
    ASSERT_FALSE(personalised.card.empty());
    EXPECT_TRUE(personalised.card == initialised.card) << "key or PIN records differ";
}

} // namespace
