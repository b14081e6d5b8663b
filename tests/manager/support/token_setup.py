"""Prepares the one token present for the manager's tests, through the module
as any client would: with --init-pin the SO first sets the user PIN (so the
token then demands its change); the user writes certificates and public
keys as token objects, each under its CKA_ID. Prints "TOKEN READY" when
every step has passed.

    token_setup.py MODULE USER_PIN [--init-pin SO_PIN] [OBJECT ...]
    OBJECT: cert:ID_HEX:DER_FILE
            key:ID_HEX:rsa|sm2:ENCRYPT(0|1):MODULUS_HEX[:EXPONENT_HEX]
            (an SM2 key's modulus is its uncompressed point: 04, x, y)
"""
import sys

import PyKCS11

CKK_SM2 = 0x10001

MODULE, USER_PIN = sys.argv[1:3]
ARGUMENTS = sys.argv[3:]
SO_PIN = None
if ARGUMENTS[:1] == ["--init-pin"]:
    SO_PIN, ARGUMENTS = ARGUMENTS[1], ARGUMENTS[2:]


def template_of(fields):
    kind, object_id = fields[0], bytes.fromhex(fields[1])
    common = [(PyKCS11.CKA_TOKEN, PyKCS11.CK_TRUE), (PyKCS11.CKA_ID, object_id)]
    if kind == "cert":
        with open(fields[2], "rb") as der_file:
            der = der_file.read()
        return common + [(PyKCS11.CKA_CLASS, PyKCS11.CKO_CERTIFICATE),
                         (PyKCS11.CKA_CERTIFICATE_TYPE, PyKCS11.CKC_X_509), (PyKCS11.CKA_VALUE, der)]
    key_type = PyKCS11.CKK_RSA if fields[2] == "rsa" else CKK_SM2
    template = common + [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY), (PyKCS11.CKA_KEY_TYPE, key_type),
                         (PyKCS11.CKA_ENCRYPT, PyKCS11.CK_TRUE if fields[3] == "1" else PyKCS11.CK_FALSE),
                         (PyKCS11.CKA_MODULUS, bytes.fromhex(fields[4]))]
    if len(fields) > 5:
        template.append((PyKCS11.CKA_PUBLIC_EXPONENT, bytes.fromhex(fields[5])))
    return template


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
        session.createObject(template_of(argument.split(":")))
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
