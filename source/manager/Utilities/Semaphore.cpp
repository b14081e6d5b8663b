/*
 * Counting semaphore built from the standard one and a readable count; the operations return 0 or
 * -1, and sem_getvalue returns the count.
 */
#include "Semaphore.h"

namespace keystead {

int sem_init(sem_t *sem, int, unsigned value)
{
    if (!sem)
        return -1;
    sem->msem = std::make_unique<std::counting_semaphore<>>(static_cast<std::ptrdiff_t>(value));
    sem->value = static_cast<int>(value);
    return 0;
}

int sem_destroy(sem_t *sem)
{
    if (!sem || !sem->msem)
        return -1;
    sem->msem.reset();
    sem->value = -1;
    return 0;
}

int sem_wait(sem_t *sem)
{
    if (!sem || !sem->msem)
        return -1;
    sem->msem->acquire();
    --sem->value;
    return 0;
}

int sem_trywait(sem_t *sem)
{
    if (!sem || !sem->msem || !sem->msem->try_acquire())
        return -1;
    --sem->value;
    return 0;
}

int sem_post(sem_t *sem)
{
    if (!sem || !sem->msem)
        return -1;
    // Raised before the release: a woken waiter lowers the count at once, and the other order
    // could briefly show -1 instead of 0.
    ++sem->value;
    sem->msem->release();
    return 0;
}

int sem_getvalue(sem_t *sem, int *out)
{
    if (!sem)
        return -1;
    if (out)
        *out = sem->value;
    return sem->value;
}

} // namespace keystead
