#pragma once

// The module's entry points, linked in, over an emulated first-model device
// whose driver is a fake token holding an empty store: the device monitor
// finds the device and attaches slot 1 as it would a real token.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "p11/QXCSP11Env.h"
#include "slots/CSlot.h"
#include "slots/TokenDriverFactory.h"
#include "support/FakeToken.h"
#include "support/ModuleLoader.h"
#include "support/StoreImage.h"
#include "support/TokenEmulator.h"

extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR);

namespace sessiontest {

inline constexpr CK_SLOT_ID kSlot = 1;
inline constexpr CK_FLAGS kRo = CKF_SERIAL_SESSION;
inline constexpr CK_FLAGS kRw = CKF_SERIAL_SESSION | CKF_RW_SESSION;

class SessionFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        TokenDriverFactory::Override([this](uint32_t, CSlot *slot, const std::string &name, bool) {
            auto token = std::make_unique<fake::FakeToken>(slot, name);
            token->useDeviceLock = true;
            token->files[0xA001] = storetest::MakeIndex();
            ConfigureToken(*token);
            token_ = token.get();
            return std::unique_ptr<CTokenBase>(std::move(token));
        });
        ASSERT_EQ(C_GetFunctionList(&p11_), CKR_OK);
        if (plugToken_) {
            ASSERT_EQ(emulator_.Plug("k7", "5b"), "0000005b");
        }
        ASSERT_EQ(p11_->C_Initialize(nullptr), CKR_OK);
        // The first C_Initialize of the process waits for the monitor thread
        // to attach the token; a later one finds the thread running, and the
        // token comes when the thread sees it.
        if (plugToken_) {
            ASSERT_TRUE(WaitForDriver(true)) << "the slot never attached the plugged token";
        }
        // Taking the driver's lock orders the test's use of token_ after the
        // attach, made under a machine-wide lock the thread checker cannot see.
        if (CSlot *slot = Slot())
            static_cast<void>(slot->ShareToken());
    }
    // A fixture's changes to the fake token, made before the monitor's
    // thread hands it to the slot.
    virtual void ConfigureToken(fake::FakeToken &) {}
    void TearDown() override
    {
        // The monitor thread deletes the fake token once the emulator has
        // pulled it, with nothing in this process between: taking the
        // driver's lock first orders the test's reads of the token before.
        if (CSlot *slot = Slot())
            static_cast<void>(slot->ShareToken());
        emulator_.Stop();
        // The next test of the process starts from an empty slot and a module
        // not initialised.
        if (p11_ && Slot()) {
            EXPECT_TRUE(WaitForDriver(false)) << "the slot kept the token after the emulator stopped";
        }
        if (p11_)
            FinaliseModule(p11_);
        TokenDriverFactory::Override(nullptr);
    }

    CSlot *Slot() { return QXCSP11Env::Instance()->GetSlotManager()->GetSlot(kSlot); }

    CK_SESSION_HANDLE Open(CK_FLAGS flags = kRo)
    {
        CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
        EXPECT_EQ(p11_->C_OpenSession(kSlot, flags, nullptr, nullptr, &handle), CKR_OK);
        return handle;
    }

    // The login state as a login would leave it (logins are not entry
    // points yet); under the slot lock, as every login is.
    void SetLogin(uint64_t state)
    {
        CSlot *slot = Slot();
        ASSERT_EQ(slot->Lock(), CKR_OK);
        SlotLockHolder hold(slot);
        slot->SetLoginState(state);
    }

    CK_STATE State(CK_SESSION_HANDLE handle)
    {
        CK_SESSION_INFO info{};
        EXPECT_EQ(p11_->C_GetSessionInfo(handle, &info), CKR_OK);
        return info.state;
    }

    // Pulls the token and waits until the slot has let it go.
    void Pull()
    {
        ASSERT_TRUE(emulator_.Unplug("0000005b"));
        ASSERT_TRUE(WaitForDriver(false)) << "the slot kept the pulled token";
    }

    // Whether the slot comes to have (or lose) its driver within 30 s.
    bool WaitForDriver(bool present)
    {
        for (int i = 0; i < 3000; ++i) {
            if (HasDriver() == present)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    bool HasDriver()
    {
        CSlot *slot = Slot();
        EXPECT_EQ(slot->Lock(), CKR_OK);
        SlotLockHolder hold(slot);
        return slot->GetToken() != nullptr;
    }

    bool plugToken_ = true;
    TokenEmulator emulator_;
    CK_FUNCTION_LIST *p11_ = nullptr;
    fake::FakeToken *token_ = nullptr;
};

} // namespace sessiontest
