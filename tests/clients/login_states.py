#!/usr/bin/python3
"""C_Login, C_Logout, C_SetPIN, C_InitPIN and C_InitToken against session
states, on a personalised emulated token. Prints each case and exits 1 when
one gives another result than it should.
    login_states.py MODULE SO_PIN USER_PIN"""
import os
import sys

import PyKCS11


module, so_pin, user_pin = sys.argv[1:4]
# Without a display the framework beside the module cancels its windows.
for name in ("QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"):
    os.environ.pop(name, None)
lib = PyKCS11.PyKCS11Lib()
lib.load(module)
slot = lib.getSlotList(tokenPresent=True)[0]
RW = PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION
failures = 0


def result(call):
    try:
        call()
        return "CKR_OK"
    except PyKCS11.PyKCS11Error as e:
        return PyKCS11.CKR[e.value]


def check(name, got, want):
    global failures
    ok = got == want
    failures += not ok
    print("%-44s %s%s" % (name, got, "" if ok else "   (want %s)" % want))


def state(session):
    return PyKCS11.CKS[session.getSessionInfo().state]


def fresh(flags=RW):
    lib.closeAllSessions(slot)
    return lib.openSession(slot, flags)


# C_Login against the session state.
s = fresh()
check("SO login", result(lambda: s.login(so_pin, PyKCS11.CKU_SO)), "CKR_OK")
check("SO login again", result(lambda: s.login(so_pin, PyKCS11.CKU_SO)), "CKR_USER_ALREADY_LOGGED_IN")
check("user login after SO", result(lambda: s.login(user_pin)), "CKR_USER_ANOTHER_ALREADY_LOGGED_IN")
s.logout()
ro = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION)
check("SO login with a read-only session open", result(lambda: s.login(so_pin, PyKCS11.CKU_SO)),
      "CKR_SESSION_READ_ONLY_EXISTS")
check("user type 3", result(lambda: s.login(user_pin, 3)), "CKR_ARGUMENTS_BAD")
check("context login without an operation", result(lambda: s.login(user_pin, PyKCS11.CKU_CONTEXT_SPECIFIC)),
      "CKR_OPERATION_NOT_INITIALIZED")
check("logout in a public session", result(s.logout), "CKR_USER_NOT_LOGGED_IN")
check("reserved dialog PIN without a display", result(lambda: s.login("\x1e\x1f47190385")), "CKR_CANCEL")

# One login serves every session of the slot.
check("user login", result(lambda: s.login(user_pin)), "CKR_OK")
check("user login again", result(lambda: ro.login(user_pin)), "CKR_USER_ALREADY_LOGGED_IN")
check("read-write session state", state(s), "CKS_RW_USER_FUNCTIONS")
check("read-only session state", state(ro), "CKS_RO_USER_FUNCTIONS")
s.closeSession()
check("state after closing the other session", state(ro), "CKS_RO_USER_FUNCTIONS")
ro.closeSession()
s = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION)
check("state after closing both", state(s), "CKS_RO_PUBLIC_SESSION")

# C_SetPIN: lengths of the new PIN first, then of the old one.
check("set PIN in a read-only session", result(lambda: s.setPin(user_pin, user_pin)), "CKR_SESSION_READ_ONLY")
s = fresh()
for name, old, new in (("new PIN of 3", user_pin, "123"), ("new PIN of 17", user_pin, "1" * 17),
                       ("old PIN of 3", "123", user_pin), ("old PIN of 17", "1" * 17, user_pin)):
    check("set PIN, " + name, result(lambda: s.setPin(old, new)), "CKR_PIN_LEN_RANGE")

# C_InitPIN is the security officer's.
s.login(user_pin)
check("init PIN from a user session", result(lambda: s.initPin("24681357")), "CKR_USER_NOT_LOGGED_IN")
s.logout()
s.login(so_pin, PyKCS11.CKU_SO)
check("init PIN of 3", result(lambda: s.initPin("135")), "CKR_PIN_LEN_RANGE")
s.logout()

# The reserved dialog PIN asks for the PIN window at login: as a new PIN it
# would lock out every program that types the PIN.
dialog_pin = "\x1e\x1f47190385"
check("set PIN to the reserved dialog PIN", result(lambda: s.setPin(user_pin, dialog_pin)), "CKR_PIN_INVALID")
s.login(so_pin, PyKCS11.CKU_SO)
check("init PIN to the reserved dialog PIN", result(lambda: s.initPin(dialog_pin)), "CKR_PIN_INVALID")
s.logout()
check("  the user PIN stays", result(lambda: s.login(user_pin)), "CKR_OK")
s.logout()

# C_InitToken needs the slot without sessions of this process.
check("init token with a session open", result(lambda: lib.initToken(slot, so_pin, "Label")), "CKR_SESSION_EXISTS")
lib.closeAllSessions(slot)
check("init token with the reserved dialog PIN", result(lambda: lib.initToken(slot, dialog_pin, "Label")),
      "CKR_PIN_INVALID")
check("init token without sessions", result(lambda: lib.initToken(slot, so_pin, "Label")), "CKR_OK")
sys.exit(1 if failures else 0)
