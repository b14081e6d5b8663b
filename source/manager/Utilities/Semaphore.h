#pragma once

#include <atomic>
#include <memory>
#include <semaphore>

// The main window's counting semaphores: the unnamed-semaphore operations
// with a shadow count, on std::counting_semaphore. They live in this
// namespace only, so that they never interpose the C library's functions
// of the same names for the module loaded into the process.
namespace keystead {

struct sem_t {
    std::unique_ptr<std::counting_semaphore<>> msem;
    std::atomic<int> value{-1};
};

int sem_init(sem_t *sem, int shared, unsigned value);
int sem_destroy(sem_t *sem);
int sem_wait(sem_t *sem);
// 0 when taken, -1 when the count is 0.
int sem_trywait(sem_t *sem);
int sem_post(sem_t *sem);
// The shadow count; -1 for a null record.
int sem_getvalue(sem_t *sem, int *out);

} // namespace keystead
