"""What the cipher clients share: one line per case, the failures counted,
and the closing line the test looks for."""
import sys

import PyKCS11

failures = 0


def check(name, got, want):
    """Prints the case with what it gave; counts it when that is not want."""
    global failures
    ok = got == want
    failures += not ok
    shown = got if len(str(got)) < 40 else str(got)[:37] + "..."
    print("%-60s %s%s" % (name, shown, "" if ok else "   (want %s)" % (want,)))


def name_of(rv):
    return PyKCS11.CKR.get(rv, hex(rv))


def finish():
    print("%d failed" % failures if failures else "ALL CHECKS PASSED")
    sys.exit(1 if failures else 0)
