#pragma once

// Searches the readable mappings of the calling process for a secret, as
// another process of the user could read them. The secret is given masked
// (each byte XORed with the mask's), so the scan itself adds no plain copy
// to the memory it searches; each piece read is wiped before the next.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

inline size_t CountInOwnMemory(const uint8_t *masked, const uint8_t *mask, size_t length)
{
    if (length == 0)
        return 0;
    constexpr size_t kPiece = 1 << 20;
    // A piece buffer of its own mapping, with room for a match that
    // straddles two pieces.
    void *mapped = mmap(nullptr, kPiece + length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return 0;
    auto *piece = static_cast<volatile uint8_t *>(mapped);
    const int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    size_t found = 0;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; mem >= 0 && std::getline(maps, line);) {
        unsigned long begin = 0, end = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &begin, &end, perms) != 3 || perms[0] != 'r')
            continue;
        if (line.find("[vvar") != std::string::npos || line.find("[vsyscall]") != std::string::npos ||
            begin == reinterpret_cast<unsigned long>(mapped))
            continue;
        for (unsigned long at = begin; at < end; at += kPiece) {
            const size_t want = static_cast<size_t>(std::min<unsigned long>(end - at, kPiece + length - 1));
            const ssize_t got = pread(mem, mapped, want, static_cast<off_t>(at));
            if (got <= 0)
                break;
            const size_t n = static_cast<size_t>(got);
            for (size_t i = 0; i + length <= n && i < kPiece; ++i) {
                size_t k = 0;
                while (k < length && (piece[i + k] ^ mask[k]) == masked[k])
                    ++k;
                found += k == length;
            }
            for (size_t i = 0; i < n; ++i)
                piece[i] = 0;
        }
    }
    if (mem >= 0)
        close(mem);
    munmap(mapped, kPiece + length);
    return found;
}
