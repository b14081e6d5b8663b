// Peer process of the transaction-lock tests. Opens the device mutex of the
// location given as argument, begins two transactions and ends one, reports
// "L" on stdout, waits for a byte on stdin, ends the second, reports "U",
// and exits 0 when stdin closes.
#include <unistd.h>

#include "support/FakeToken.h"

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    fake::FakeToken token(nullptr, argv[1]);
    token.useDeviceLock = true;
    if (token.Connect() != CKR_OK)
        return 3;
    if (token.BeginTransaction() != CKR_OK || token.BeginTransaction() != CKR_OK || token.EndTransaction() != CKR_OK)
        return 4;
    if (write(1, "L", 1) != 1)
        return 5;
    char c;
    if (read(0, &c, 1) != 1)
        return 6;
    if (token.EndTransaction() != CKR_OK)
        return 7;
    if (write(1, "U", 1) != 1)
        return 8;
    while (read(0, &c, 1) > 0) {
    }
    return 0;
}
