// The device monitor in one process, against the token emulator.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <vector>

#include "BuildSettings.h"
#include "ipc/IpcNames.h"
#include "p11/QXCSP11Env.h"
#include "slots/CMonitor.h"
#include "support/TokenEmulator.h"

namespace {

// Runs a device monitor inside the test process against emulated tokens and checks both the slot
// table it keeps and the events it reports. Record goes to Start as the callback and turns each
// event into a line of text under a lock; WaitFor lets the test thread block until enough lines
// have come in. Tests with a thread call Start first and StartThread second, then plug or unplug
// tokens and compare. TableOf gives the monitor's table as one string, and one test goes through
// C_Initialize to look at the module's own monitor.
class EventLog {
public:
    static CK_RV Record(void *context, const DeviceEvent *event)
    {
        auto *self = static_cast<EventLog *>(context);
        std::ostringstream line;
        // A table arrival reads "1 2 35 00000050 QX SLOT 2": event, slot, type, device, slot name.
        // A removal has no slot name, so the separating space is left out too: "2 3 0 00000020".
        line << event->event << " " << event->slotId << " " << static_cast<int>(event->deviceType) << " "
             << event->deviceName << (event->slotName.empty() ? "" : " " + event->slotName);
        std::lock_guard<std::mutex> hold(self->lock_);
        self->events_.push_back(line.str());
        self->signal_.notify_all();
        return CKR_OK;
    }

    // The events so far, once there are at least n (or after five seconds).
    std::vector<std::string> WaitFor(size_t n)
    {
        std::unique_lock<std::mutex> lock(lock_);
        // The predicate is tested before sleeping, so events recorded earlier count and n = 0
        // returns at once. On a timeout the shorter list is returned, and the caller's comparison
        // fails instead of hanging.
        signal_.wait_for(lock, std::chrono::seconds(5), [&] { return events_.size() >= n; });
        return events_;
    }

private:
    std::mutex lock_;
    std::condition_variable signal_;
    std::vector<std::string> events_;
};

// One "slot:type:state:device:slot name;" entry per record, with "-" for no device. Here state 32
// goes with a record that has a device and 16 with an empty one.
std::string TableOf(const CMonitor &monitor)
{
    std::ostringstream out;
    for (const auto &[slot, record] : monitor.CopyDeviceMap())
        out << slot << ":" << static_cast<int>(record.deviceType) << ":" << record.state << ":"
            << (record.deviceName.empty() ? "-" : record.deviceName) << ":" << record.slotName << ";";
    return out.str();
}

class CMonitorTest : public ::testing::Test {
protected:
    TokenEmulator emulator_;
    // The callback context of monitors local to a test body. As a fixture member it is destroyed
    // after them, so a late event still has somewhere to go.
    EventLog log_;
};

TEST_F(CMonitorTest, NumbersPresentTokensInRegistrationOrderAndReusesEmptySlots)
{
    ASSERT_FALSE(emulator_.Plug("k7", "30").empty());
    ASSERT_FALSE(emulator_.Plug("hid", "20").empty());
    ASSERT_FALSE(emulator_.Plug("mass", "50").empty());
    ASSERT_FALSE(emulator_.Plug("mass", "40").empty());
    CMonitor monitor;
    ASSERT_EQ(monitor.Start(&EventLog::Record, &log_), CKR_OK);
    // Four tokens are plugged, yet Start alone reports none: the table holds one empty record for
    // slot 1 until the thread runs.
    EXPECT_EQ(TableOf(monitor), "1:0:16:-:QX SLOT 1;");
    ASSERT_TRUE(monitor.StartThread());
    // Neither plug order nor plain name order: type 35 comes first, then 34, then 4, and 40
    // precedes 50 although it was plugged later.
    EXPECT_EQ(log_.WaitFor(4), (std::vector<std::string>{
                                   "1 1 35 00000040 QX SLOT 1",
                                   "1 2 35 00000050 QX SLOT 2",
                                   "1 3 34 00000020 QX SLOT 3",
                                   "1 4 4 00000030 QX SLOT 4",
                               }));

    // A removed token's slot goes to the next arrival; its type stays until then.
    ASSERT_TRUE(emulator_.Unplug("40"));
    ASSERT_TRUE(emulator_.Unplug("20"));
    EXPECT_EQ(log_.WaitFor(6).back(), "2 3 0 00000020");
    // Slots 1 and 3 are empty but keep types 35 and 34, while their device names are gone.
    EXPECT_EQ(TableOf(monitor), "1:35:16:-:QX SLOT 1;2:35:32:00000050:QX SLOT 2;3:34:16:-:QX SLOT 3;"
                                "4:4:32:00000030:QX SLOT 4;");
    // Slots 1 and 3 are both free and the lower one is taken, though it last held type 35 and the
    // new token is type 4. The next arrival gets 3, and the one after that, finding no empty
    // record, gets the new number 5.
    ASSERT_FALSE(emulator_.Plug("k7", "60").empty());
    EXPECT_EQ(log_.WaitFor(7).back(), "1 1 4 00000060 QX SLOT 1");
    ASSERT_FALSE(emulator_.Plug("hid", "70").empty());
    EXPECT_EQ(log_.WaitFor(8).back(), "1 3 34 00000070 QX SLOT 3");
    ASSERT_FALSE(emulator_.Plug("mass", "80").empty());
    EXPECT_EQ(log_.WaitFor(9).back(), "1 5 35 00000080 QX SLOT 5");
    std::vector<std::string> events = log_.WaitFor(9);
    EXPECT_EQ(events[4], "2 1 0 00000040");
    EXPECT_EQ(events.size(), 9u);
    monitor.Stop();
    EXPECT_FALSE(monitor.IsWatching());
}

TEST_F(CMonitorTest, StopEndsAThreadThatWaitsForAnotherWatcher)
{
    CProcessMutex other;
    ASSERT_EQ(other.OpenOrCreate(IpcObjectName(kMonitorStartSuffix)), kServiceOk);
    ASSERT_EQ(other.Lock(), kServiceOk);  // another process's watcher, as far as the monitor can tell
    ASSERT_FALSE(emulator_.Plug("k7").empty());
    {
        CMonitor monitor;
        ASSERT_EQ(monitor.Start(&EventLog::Record, &log_), CKR_OK);
        ASSERT_TRUE(monitor.StartThread());
        // The watcher's role belongs to whoever holds the start mutex, so the thread runs but does
        // not watch.
        EXPECT_FALSE(monitor.IsWatching());
    }  // joined here, while still waiting
    EXPECT_TRUE(log_.WaitFor(0).empty());
    // Released only after the monitor is gone; earlier, its waiting thread could have taken over
    // and reported the plugged token.
    other.Unlock();
}

TEST_F(CMonitorTest, ATokenFindingNoFreeNumberGetsNoSlotAndNoEvents)
{
    CMonitor monitor;
    ASSERT_EQ(monitor.Start(&EventLog::Record, &log_), CKR_OK);
    char name[16];
    // Takes every slot number by hand, slot 1 with device 00007001, slot 2 with 00007002 and so
    // on. The first call fills the empty record left by Start, which is why the size below equals
    // the maximum exactly.
    for (uint64_t slot = 1; slot <= kMaxSlotNumber; ++slot) {
        std::snprintf(name, sizeof name, "%08x", static_cast<unsigned>(0x7000 + slot));
        monitor.UpdateTable(name, kDeviceEventArrival, slot, kDeviceTypeK7);
    }
    ASSERT_EQ(monitor.CopyDeviceMap().size(), kMaxSlotNumber);
    // One device the table does not know and one it already has in slot 1; neither may raise an
    // arrival.
    ASSERT_FALSE(emulator_.Plug("k7", "99").empty());
    ASSERT_FALSE(emulator_.Plug("k7", "7001").empty());
    ASSERT_TRUE(monitor.StartThread());
    // As C_Initialize does: the run-complete mutex is free once the devices
    // present have been reported.
    CProcessMutex runComplete;
    // Open, not OpenOrCreate: the mutex has to exist by the time StartThread returns, or there
    // would be nothing to wait on.
    ASSERT_EQ(runComplete.Open(IpcObjectName(kMonitorRunCompleteSuffix)), kServiceOk);
    ASSERT_EQ(runComplete.Lock(), kServiceOk);
    runComplete.Unlock();
    // Unplugged before 7001, so that a removal wrongly reported for it would show up in the list
    // compared below.
    ASSERT_TRUE(emulator_.Unplug("99"));
    // A known device raises no arrival, but its removal is reported.
    ASSERT_TRUE(emulator_.Unplug("7001"));
    EXPECT_EQ(log_.WaitFor(1), (std::vector<std::string>{"2 1 0 00007001"}));
}

TEST_F(CMonitorTest, UpdateTableMirrorsAnotherWatchersEvents)
{
    CMonitor monitor;
    // No callback and no thread: the table changes only through the UpdateTable calls below.
    ASSERT_EQ(monitor.Start(nullptr, nullptr), CKR_OK);
    struct Step {
        const char *device;
        CK_ULONG op;
        uint64_t slot;
        uint8_t type;
        const char *table;
    };
    // The steps build on each other in one monitor, so each expected table includes what earlier
    // steps left. Op 1 is an arrival and op 2 a removal.
    const Step steps[] = {
        // An arrival fills the slot it names...
        {"00000011", 1, 1, 35, "1:35:32:00000011:QX SLOT 1;"},
        {"00000022", 1, 3, 4, "1:35:32:00000011:QX SLOT 1;3:4:32:00000022:QX SLOT 3;"},
        // ...but not for a device the table knows already.
        {"00000022", 1, 2, 4, "1:35:32:00000011:QX SLOT 1;3:4:32:00000022:QX SLOT 3;"},
        // A removal empties the device's record, whatever slot it names.
        {"00000011", 2, 9, 0, "1:35:16:-:QX SLOT 1;3:4:32:00000022:QX SLOT 3;"},
        {"000000ff", 2, 3, 0, "1:35:16:-:QX SLOT 1;3:4:32:00000022:QX SLOT 3;"},
        // An empty name matches the empty record: nothing changes.
        {"", 1, 2, 34, "1:35:16:-:QX SLOT 1;3:4:32:00000022:QX SLOT 3;"},
    };
    for (const Step &step : steps) {
        monitor.UpdateTable(step.device, step.op, step.slot, step.type);
        EXPECT_EQ(TableOf(monitor), step.table) << step.device << " op " << step.op;
    }
}

TEST(CMonitorTypesTest, OnlyTheConfiguredVendorsThreeProductsAreTokens)
{
    EXPECT_EQ(CMonitor::TypeFromUsbIds(VARNEX_USB_VENDOR_ID, 0x0713), 35);
    EXPECT_EQ(CMonitor::TypeFromUsbIds(VARNEX_USB_VENDOR_ID, 0x0727), 34);
    EXPECT_EQ(CMonitor::TypeFromUsbIds(VARNEX_USB_VENDOR_ID, 0x0702), 4);
    EXPECT_EQ(CMonitor::TypeFromUsbIds(VARNEX_USB_VENDOR_ID, 0x0000), 0);
    // A known product number under another vendor is still type 0, no token.
    EXPECT_EQ(CMonitor::TypeFromUsbIds(VARNEX_USB_VENDOR_ID + 1, 0x0713), 0);
}

// C_Initialize returns only once the watcher has reported what is plugged in.
TEST_F(CMonitorTest, InitializeReturnsAfterPresentTokensAreReported)
{
    ASSERT_FALSE(emulator_.Plug("mass", "31").empty());
    ASSERT_FALSE(emulator_.Plug("k7", "32").empty());
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    CMonitor *monitor = QXCSP11Env::Instance()->GetSlotManager()->GetMonitor();
    EXPECT_TRUE(monitor->IsWatching());
    // Read without waiting: the table must be complete when C_Initialize returns.
    EXPECT_EQ(TableOf(*monitor), "1:35:32:00000031:QX SLOT 1;2:4:32:00000032:QX SLOT 2;");
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
}

} // namespace
