// The two dumps of the wrapped data that every read-write C_UnwrapKey
// leaves behind. They live in the user's private runtime directory: at a
// fixed name in a shared directory another user could plant a link that
// makes an import overwrite the victim's files.
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ipc/RuntimeDirectory.h"
#include "ipc/ServiceResult.h"
#include "p11/UnwrapBody.h"

namespace {

constexpr mode_t kDumpMode = 0600;

bool WriteAll(int fd, const uint8_t *data, CK_ULONG length)
{
    while (length > 0) {
        ssize_t written = write(fd, data, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        length -= static_cast<CK_ULONG>(written);
    }
    return true;
}

} // namespace

bool WriteUnwrapDump(const std::string &path, const uint8_t *data, CK_ULONG length)
{
    if (!data && length)
        return false;
    // O_NONBLOCK: a FIFO at the path must fail the open, never wait for a
    // reader; a regular file ignores it.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, kDumpMode);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
    // An older file or the file-creation mask may have left another mode.
    if (ok && (st.st_mode & 07777) != kDumpMode)
        ok = fchmod(fd, kDumpMode) == 0;
    ok = ok && WriteAll(fd, data, length);
    // A write that fails late shows at close.
    return close(fd) == 0 && ok;
}

bool WriteUnwrapDumpsIn(const std::string &directory, const uint8_t *data, CK_ULONG length)
{
    if (!WriteUnwrapDump(directory + "/" + kUnwrapDumpDerName, data, length))
        return false;
    (void)WriteUnwrapDump(directory + "/" + kUnwrapDumpName, data, length);
    return true;
}

bool WriteUnwrapDumps(const uint8_t *data, CK_ULONG length)
{
    std::string directory;
    if (RuntimeDirectory::Get(&directory) != kServiceOk)
        return false;
    return WriteUnwrapDumpsIn(directory, data, length);
}
