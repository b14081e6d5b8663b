#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

// One named pipe between the module and a prompt helper. It lives in the
// per-user runtime directory (0700, owner-checked), is made 0600 when absent
// and is used only when it is a FIFO of this user that nobody else may open;
// a link, a regular file or any other thing at its path is refused without
// being opened for writing or changed.
class HelperFifo {
public:
    enum class Direction { Read, Write };

    HelperFifo() = default;
    ~HelperFifo();
    HelperFifo(const HelperFifo &) = delete;
    HelperFifo &operator=(const HelperFifo &) = delete;

    // Makes and opens the pipe `name` of the runtime directory, without
    // blocking. A read end also keeps a write end of its own open, so that a
    // helper closing its end never turns the pipe into a lasting hang-up.
    // A write end needs a reader. False on any failure or refusal.
    bool Open(const std::string &name, Direction direction);
    void Close();
    // Removes the pipe from the directory (the open ends stay usable).
    void Remove();

    // Up to capacity bytes of what is waiting: their count, 0 when nothing
    // is, -1 on an error.
    ssize_t ReadSome(uint8_t *buffer, size_t capacity);
    // One write of a message no longer than the pipe's atomic size; a reader
    // that has gone makes it fail instead of raising SIGPIPE.
    bool WriteMessage(const uint8_t *data, size_t length);

    int Fd() const { return fd_; }
    const std::string &Path() const { return path_; }

    // The path of `name` in the runtime directory; false when there is no
    // usable directory or the name is not a plain file name.
    static bool PathFor(const std::string &name, std::string *path);

private:
    int fd_ = -1;
    int keeper_ = -1;
    std::string path_;
};
