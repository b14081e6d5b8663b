// Takes a named process mutex, says so on stdout and holds it until its
// stdin closes (or until it is killed).
#include <cstdio>
#include <string>

#include "ipc/CProcessMutex.h"

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    CProcessMutex mutex;
    if (mutex.OpenOrCreate(argv[1]) != kServiceOk || mutex.Lock() != kServiceOk)
        return 1;
    std::printf("locked\n");
    std::fflush(stdout);
    int c;
    while ((c = std::getchar()) != EOF) {
    }
    mutex.Unlock();
    return 0;
}
