// An emulated first-model token found by the module's own device monitor:
// the slot builds the driver, and the token answers over the real frames.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <cstring>
#include <thread>

#include "p11/QXCSP11Env.h"
#include "drivers/CTokenBase.h"
#include "slots/CSlot.h"
#include "support/OwnProcess.h"
#include "support/TokenEmulator.h"

extern "C" CK_RV C_Initialize(CK_VOID_PTR);
extern "C" CK_RV C_GetTokenInfo(CK_SLOT_ID, CK_TOKEN_INFO_PTR);
extern "C" CK_RV C_GetMechanismList(CK_SLOT_ID, CK_MECHANISM_TYPE_PTR, CK_ULONG_PTR);

// Each case runs in a process of its own: once started, the module's
// environment and device monitor live as long as the process, and a live
// process's monitor watches the bus for every process of the user, attaching
// a token the moment it is plugged. Only the first C_Initialize of a process
// that finds no monitor running waits for the monitor's first look at the
// bus.
TEST(SlotDriverPath, MonitorAttachesTheFirstModelDriver)
{
    ExpectInOwnProcess([] {
        TokenEmulator emulator;
        ASSERT_EQ(emulator.Plug("k7", "5a"), "0000005a");
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);

        CSlot *slot = QXCSP11Env::Instance()->GetSlotManager()->GetSlot(1);
        ASSERT_NE(slot, nullptr);
        ASSERT_EQ(slot->Lock(), CKR_OK);
        SlotLockHolder hold(slot);
        ASSERT_TRUE(slot->IsTokenPresent());
        CTokenBase *token = slot->GetToken();
        ASSERT_NE(token, nullptr);
        EXPECT_EQ(token->GetTokenType(), 4u);
        EXPECT_EQ(token->Location(), "0000005a");

        uint8_t serial[8] = {};
        EXPECT_EQ(token->GetSerialNumber(serial), CKR_OK);
        uint8_t cardCode[4] = {};
        EXPECT_EQ(token->GetCosVersion(cardCode), CKR_OK);
        uint8_t atr[32];
        uint64_t atrLength = sizeof atr;
        EXPECT_EQ(token->GetAtr(atr, &atrLength), CKR_OK);
        EXPECT_EQ(atr[0], 0x3B);

        // A blank card holds no object store yet: present, not recognised.
        EXPECT_FALSE(slot->IsTokenRecognized());
        CK_TOKEN_INFO info;
        EXPECT_EQ(C_GetTokenInfo(1, &info), CKR_TOKEN_NOT_RECOGNIZED);
        CK_ULONG count = 0;
        EXPECT_EQ(C_GetMechanismList(1, nullptr, &count), CKR_TOKEN_NOT_PRESENT);
    });
}

TEST(SlotDriverPath, AHidTokenThatNeverGetsReadyHoldsInitializeOnlyForTheConnectBound)
{
    ExpectInOwnProcess([] {
        TokenEmulator emulator;
        ASSERT_EQ(emulator.Plug("hid", "5b"), "0000005b");
        ASSERT_EQ(emulator.Run({"fault", "0000005b", "not-ready", "endless"}), 0);
        // On a thread of its own, so that a call that never returns fails the
        // test with a message instead of hanging it.
        auto answer = std::make_shared<std::promise<CK_RV>>();
        std::future<CK_RV> initialized = answer->get_future();
        std::thread([answer] { answer->set_value(C_Initialize(nullptr)); }).detach();
        ASSERT_EQ(initialized.wait_for(std::chrono::seconds(90)), std::future_status::ready)
            << "C_Initialize still waits for a token that never gets ready";
        EXPECT_EQ(initialized.get(), CKR_OK);
        CK_TOKEN_INFO info;
        EXPECT_EQ(C_GetTokenInfo(1, &info), CKR_TOKEN_NOT_PRESENT);
    });
}
