"""Prepares the one token present for the manager's tests, through the module
as any client would: with --init-pin the SO first sets the user PIN (so the
token then demands its change); the user writes certificates as token
objects, each under its CKA_ID. Prints "TOKEN READY" when every step has
passed.

    token_setup.py MODULE USER_PIN [--init-pin SO_PIN] [ID_HEX:DER_FILE ...]
"""
import sys

import PyKCS11

MODULE, USER_PIN = sys.argv[1:3]
ARGUMENTS = sys.argv[3:]
SO_PIN = None
if ARGUMENTS[:1] == ["--init-pin"]:
    SO_PIN, ARGUMENTS = ARGUMENTS[1], ARGUMENTS[2:]


def main():
    lib = PyKCS11.PyKCS11Lib()
    lib.load(MODULE)
    slots = lib.getSlotList(tokenPresent=True)
    if len(slots) != 1:
        print("expected one token, found %d" % len(slots))
        return 1
    session = lib.openSession(slots[0], PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
    if SO_PIN:
        session.login(SO_PIN, PyKCS11.CKU_SO)
        session.initPin(USER_PIN)
        session.logout()
    session.login(USER_PIN)
    for argument in ARGUMENTS:
        cert_id, path = argument.split(":", 1)
        with open(path, "rb") as der_file:
            der = der_file.read()
        session.createObject([
            (PyKCS11.CKA_CLASS, PyKCS11.CKO_CERTIFICATE),
            (PyKCS11.CKA_CERTIFICATE_TYPE, PyKCS11.CKC_X_509),
            (PyKCS11.CKA_TOKEN, PyKCS11.CK_TRUE),
            (PyKCS11.CKA_ID, bytes.fromhex(cert_id)),
            (PyKCS11.CKA_VALUE, der),
        ])
    session.logout()
    session.closeSession()
    flags = lib.getTokenInfo(slots[0]).flags
    if SO_PIN and not flags & PyKCS11.CKF_USER_PIN_TO_BE_CHANGED:
        print("the token does not demand a new user PIN")
        return 1
    print("TOKEN READY")
    return 0


if __name__ == "__main__":
    sys.exit(main())
