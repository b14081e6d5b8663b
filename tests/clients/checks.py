"""What the PyKCS11 clients share: one line per case, the result shown
beside what was wanted when they differ, and the verdict at the end."""
import sys

failures = 0


def check(name, got, want):
    global failures
    ok = got == want
    failures += not ok
    shown = got if len(str(got)) < 40 else str(got)[:37] + "..."
    print("%-60s %s%s" % (name, shown, "" if ok else "   (want %s)" % (want,)))


def finish():
    print("ALL CHECKS PASSED" if failures == 0 else "%d CHECKS FAILED" % failures)
    sys.exit(1 if failures else 0)
