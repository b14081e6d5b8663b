#pragma once

#include <semaphore.h>

#include <cstdint>

// In-process wake-up semaphore. Made from a named POSIX semaphore whose name
// is unlinked at once, so no other process can reach it and nothing is left
// behind when the process ends.
class Semaphore {
public:
    Semaphore() = default;
    ~Semaphore();
    Semaphore(const Semaphore &) = delete;
    Semaphore &operator=(const Semaphore &) = delete;

    uint32_t Create();
    uint32_t Post();
    // Blocks until posted; interruptions by signals are waited through.
    uint32_t Wait();
    uint32_t Close();

    bool IsOpen() const { return handle_ != nullptr; }

private:
    sem_t *handle_ = nullptr;
};
