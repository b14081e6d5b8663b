// Peer command for the fairness of the slot lock: threads of this process
// take and release one slot in a tight loop, each holder marking a word of
// memory shared with the other processes.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "PeerCommands.h"
#include "p11/QXCSP11Env.h"
#include "slots/CSlot.h"

namespace {

// The word shared by every holder of every process: 0 while the slot is free.
std::atomic<uint32_t> *MapWord(const std::string &path)
{
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    void *map = mmap(nullptr, sizeof(uint32_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return map == MAP_FAILED ? nullptr : static_cast<std::atomic<uint32_t> *>(map);
}

// "slot-rounds ID ROUNDS THREADS FILE TAG": ok RV ROUNDS_DONE OVERLAPS. Each
// thread locks and unlocks slot ID ROUNDS times; a holder writes its own id
// (TAG, thread) into the word of FILE and finds it still there on release.
// RV is the first failed lock, OVERLAPS the holders that found the slot
// marked by another.
PeerCommand g_rounds("slot-rounds", [](const PeerArgs &args) {
    long long id = 0, rounds = 0, threads = 0, tag = 0;
    if (!PeerNumber(args, 0, &id) || !PeerNumber(args, 1, &rounds) || !PeerNumber(args, 2, &threads) ||
        args.size() < 5 || !PeerNumber(args, 4, &tag))
        return PeerErr("usage: slot-rounds ID ROUNDS THREADS FILE TAG");
    CSlot *slot = QXCSP11Env::Instance()->GetSlotManager()->GetSlot(static_cast<CK_SLOT_ID>(id));
    std::atomic<uint32_t> *word = MapWord(args[3]);
    if (!slot || !word)
        return PeerErr("no slot or file");
    std::atomic<CK_RV> failed{CKR_OK};
    std::atomic<long long> done{0}, overlaps{0};
    std::vector<std::thread> workers;
    for (long long t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            const auto me = static_cast<uint32_t>(tag * 100 + t + 1);
            for (long long i = 0; i < rounds; ++i) {
                CK_RV rv = slot->Lock();
                if (rv != CKR_OK) {
                    failed = rv;
                    return;
                }
                if (word->exchange(me) != 0)
                    ++overlaps;
                if (word->exchange(0) != me)
                    ++overlaps;
                slot->Unlock();
                ++done;
            }
        });
    }
    for (auto &worker : workers)
        worker.join();
    munmap(word, sizeof(uint32_t));
    return PeerOk({std::to_string(failed.load()), std::to_string(done.load()), std::to_string(overlaps.load())});
});

} // namespace
