/*
 * Serves random bytes from one CTR_DRBG generator shared by the process. The generator is built on
 * first use and seeded from Mbed TLS entropy when bytes are first wanted. Both public functions
 * end in Fill, which takes the lock, checks the seeding and then draws; they differ in how they
 * report success.
 */
#include "objects/RandomFill.h"

#include <unistd.h>

#include <mutex>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>

namespace {

constexpr char kPersonalisation[] = "varnex module random fill";

// One generator per process. The mutex guards it; the pid tells a fork
// child that it must not continue its parent's stream.
class ModuleRandom {
public:
    ModuleRandom()
    {
        mbedtls_entropy_init(&entropy_);
        mbedtls_ctr_drbg_init(&drbg_);
    }
    ~ModuleRandom()
    {
        mbedtls_ctr_drbg_free(&drbg_);
        mbedtls_entropy_free(&entropy_);
    }
    ModuleRandom(const ModuleRandom &) = delete;
    ModuleRandom &operator=(const ModuleRandom &) = delete;

    // A failure part way leaves the earlier parts in the buffer, so callers must go by the result.
    bool Fill(unsigned char *buffer, size_t length)
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (!Ready())
            return false;
        while (length) {
            // Mbed TLS refuses larger single requests. With its default limit of 1024, 2500 bytes
            // are drawn as 1024, 1024 and 452.
            size_t part = length < MBEDTLS_CTR_DRBG_MAX_REQUEST ? length : MBEDTLS_CTR_DRBG_MAX_REQUEST;
            if (mbedtls_ctr_drbg_random(&drbg_, buffer, part) != 0)
                return false;
            buffer += part;
            length -= part;
        }
        return true;
    }

private:
    // Call with lock_ held, as it changes the generator's state. After a failed seeding seeded_
    // stays false, and the next call tries again.
    bool Ready()
    {
        pid_t pid = getpid();
        if (!seeded_) {
            seeded_ = mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_,
                                            reinterpret_cast<const unsigned char *>(kPersonalisation),
                                            sizeof kPersonalisation - 1) == 0;
            pid_ = pid;
            return seeded_;
        }
        // A fork child inherits a copy of the state and would repeat its parent's bytes. The pid
        // is recorded only after a successful reseed, so a failed one is retried.
        if (pid != pid_) {
            if (mbedtls_ctr_drbg_reseed(&drbg_, reinterpret_cast<const unsigned char *>(&pid), sizeof pid) != 0)
                return false;
            pid_ = pid;
        }
        return true;
    }

    std::mutex lock_;
    mbedtls_entropy_context entropy_;
    mbedtls_ctr_drbg_context drbg_;
    bool seeded_ = false;
    pid_t pid_ = 0;
};

ModuleRandom &Generator()
{
    // Never destroyed: a late caller at process exit still finds it.
    static ModuleRandom *generator = new ModuleRandom();
    return *generator;
}

} // namespace

uint32_t RandomFill(uint8_t *buffer, uint32_t length)
{
    if (!buffer || length == 0)
        return 0;
    return Generator().Fill(buffer, length) ? length : 0;
}

// Has the shape of an Mbed TLS random callback: 0 means success here, whereas RandomFill returns 0
// for failure.
int RandomFillForMbedtls(void *context, unsigned char *buffer, size_t length)
{
    (void)context;
    if (length == 0)
        return 0;
    if (!buffer)
        return MBEDTLS_ERR_CTR_DRBG_REQUEST_TOO_BIG;
    return Generator().Fill(buffer, length) ? 0 : MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED;
}
