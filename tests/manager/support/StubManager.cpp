// Stands in for the manager the agent starts: appends one line to
// "<the path it was started by>.starts" and ends.
#include <fcntl.h>
#include <unistd.h>

#include <string>

int main(int, char **argv)
{
    const std::string path = std::string(argv[0]) + ".starts";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0)
        return 1;
    const bool ok = write(fd, "start\n", 6) == 6;
    close(fd);
    return ok ? 0 : 1;
}
