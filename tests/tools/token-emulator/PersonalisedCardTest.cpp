// A card personalised by the emulator is the card that the module's own
// store creation makes of a blank one with the same values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "p11/QXCSP11Env.h"
#include "drivers/TokenTransactionHolder.h"
#include "slots/CSlot.h"
#include "store/CStoreBase.h"
#include "store/StoreInitParams.h"
#include "support/OwnProcess.h"
#include "support/TokenEmulator.h"

extern "C" CK_RV C_Initialize(CK_VOID_PTR);
extern "C" CK_RV C_Finalize(CK_VOID_PTR);

namespace {

const char *const kStoreFiles[] = {"2F01", "FFFD", "A001", "A002", "A003"};

std::string RuntimeFile(const std::string &name) { return std::string(std::getenv("XDG_RUNTIME_DIR")) + "/" + name; }

// One entry of a state file ("card": the whole card, keys and PIN records
// too).
std::string StateEntry(const std::string &file, const std::string &name = "card")
{
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(name + "=", 0) == 0)
            return line;
    return {};
}

struct CardImage {
    std::string tree;
    std::map<std::string, std::vector<uint8_t>> files;
    std::string card;
    std::string userPin;  // the banking card's PIN and tries
};

CardImage Capture(TokenEmulator &emulator, const std::string &location, const std::string &copy)
{
    CardImage image;
    image.tree = emulator.Files(location);
    for (const char *fid : kStoreFiles)
        image.files[fid] = emulator.FileBytes(location, fid);
    EXPECT_TRUE(emulator.Save(location, copy));
    image.card = StateEntry(copy);
    image.userPin = StateEntry(copy, "user-pin") + " " + StateEntry(copy, "user-tries");
    return image;
}

// The module's store creation on the slot's token, as C_InitToken of a
// client with a parameter block would run it; checkMode says which bytes of
// the card code must match the module's.
CK_RV CreateStore(const PersonalisedToken &values, uint8_t checkMode = 0)
{
    StoreInitParams params{};
    params.CosCheckMode = checkMode;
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
    // A blank card has no store yet: the slot holds only its driver (and,
    // for a banking card, whose application is there, an empty store).
    CTokenBase *driver = slot->GetToken();
    if (!driver || (slot->GetStore() && slot->GetStore()->IsInitialized()))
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

// The cases that start the module run in a process of their own: once
// started, its device monitor watches the bus for the process's life and
// would attach (and read) each card the moment it is plugged, the
// personalised one too, and a later C_Initialize does not wait for it.
TEST(PersonalisedCard, HoldsWhatTheModulesStoreCreationMakesOfABlankCard)
{
    ExpectInOwnProcess([] {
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
    });
}

// A banking card as the bank hands it out is what the module's store
// creation makes of a blank one: the same files, the same user PIN and tries.
TEST(PersonalisedCard, BankingCardHoldsWhatTheModulesStoreCreationMakesOfABlankOne)
{
    ExpectInOwnProcess([] {
        PersonalisedToken values;
        values.label = "Bank card twice";
        values.userPin = "13572468";
        values.userTries = 5;  // a blank card's reset keeps its maximum, 5
        values.publicZone = 4096;  // the sizes of a blank card's files
        values.privateZone = 4096;

        TokenEmulator emulator;
        ASSERT_EQ(emulator.Plug("mass", "6c", RuntimeFile("banking-personalised.state"),
                                {"--personalised", "--label", values.label, "--user-pin", values.userPin, "--tries",
                                 std::to_string(values.userTries)}),
                  "0000006c");
        const CardImage personalised = Capture(emulator, "6c", RuntimeFile("banking-personalised.copy"));
        ASSERT_TRUE(emulator.Unplug("6c"));

        ASSERT_EQ(emulator.Plug("mass", "6c", RuntimeFile("banking-blank.state")), "0000006c");
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        // The banking card's code 00 14 00 00 shares its last two bytes.
        ASSERT_EQ(CreateStore(values, 1), CKR_OK);
        ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
        const CardImage initialised = Capture(emulator, "6c", RuntimeFile("banking-initialised.copy"));

        EXPECT_EQ(personalised.tree, initialised.tree);
        EXPECT_TRUE(personalised.files.at("A001") == initialised.files.at("A001")) << "the store index differs";
        EXPECT_EQ(personalised.files.at("A001").size(), 474u);
        EXPECT_TRUE(personalised.card == initialised.card) << "the card's files or keys differ";
        EXPECT_TRUE(personalised.userPin == initialised.userPin) << "the user PIN or its tries differ";
    });
}

// What a banking token has not, the command line refuses; values out of
// range the emulator refuses.
TEST(PersonalisedCard, BankingCardTakesNoSoPinAndChecksItsValues)
{
    TokenEmulator emulator;
    const std::vector<std::vector<std::string>> usageErrors = {
        {"--personalised", "--so-pin", "12345678"},
        {"--personalised", "--zones", "100,100"},
        {"--personalised", "--key-files", "1,1"},
        {"--personalised", "--tries", "3,4"},
        {"--user-pin", "12345678"},  // without --personalised
    };
    for (const auto &options : usageErrors) {
        std::vector<std::string> args = {"plug", "--model", "hid"};
        args.insert(args.end(), options.begin(), options.end());
        EXPECT_EQ(emulator.Run(args), 2) << options[1];
    }
    for (const auto &options : std::vector<std::vector<std::string>>{
             {"--personalised", "--user-pin", "123"}, {"--personalised", "--tries", "0"},
             {"--personalised", "--tries", "16"}}) {
        std::vector<std::string> args = {"plug", "--model", "hid", "--location", "6d"};
        args.insert(args.end(), options.begin(), options.end());
        EXPECT_EQ(emulator.Run(args), 1) << options[1] << " " << options[2];
    }
    EXPECT_EQ(emulator.Run({"list"}, nullptr), 0);
}

} // namespace
