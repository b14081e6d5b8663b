#!/usr/bin/python3
"""C_GenerateKey on a personalised emulated token: one table of mechanisms,
CKA_VALUE_LEN and the result (the values themselves are checked in the slot's
own tests). Exits 1 when a case gives another result than it should.
    secret_keys.py MODULE USER_PIN"""
import sys

import PyKCS11

module, user_pin = sys.argv[1:3]
lib = PyKCS11.PyKCS11Lib()
lib.load(module)
slot = lib.getSlotList(tokenPresent=True)[0]
session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
failures = 0


def generate(s, mechanism, template):
    """(result, handle) of one generation."""
    try:
        key = s.generateKey(template, PyKCS11.Mechanism(mechanism, None))
    except PyKCS11.PyKCS11Error as e:
        return PyKCS11.CKR[e.value], None
    return "CKR_OK", key.value()


def check(name, got, want):
    global failures
    ok = got == want
    failures += not ok
    print("%-36s %-28s%s" % (name, got, "" if ok else "   (want %s)" % (want,)))


def length(n):
    return [(PyKCS11.CKA_VALUE_LEN, n)]


check("private key before login", generate(session, PyKCS11.CKM_AES_KEY_GEN, [])[0],
      "CKR_USER_NOT_LOGGED_IN")
session.login(user_pin)
cases = [
    ("AES without a length", PyKCS11.CKM_AES_KEY_GEN, [], "CKR_OK"),
    ("AES of 32", PyKCS11.CKM_AES_KEY_GEN, length(32), "CKR_OK"),
    ("AES of 20", PyKCS11.CKM_AES_KEY_GEN, length(20), "CKR_KEY_SIZE_RANGE"),
    ("DES of 3", PyKCS11.CKM_DES_KEY_GEN, length(3), "CKR_KEY_SIZE_RANGE"),
    ("DES", PyKCS11.CKM_DES_KEY_GEN, [], "CKR_OK"),
    ("3DES", PyKCS11.CKM_DES3_KEY_GEN, [], "CKR_OK"),
    ("double-length DES", PyKCS11.CKM_DES2_KEY_GEN, [], "CKR_ATTRIBUTE_TYPE_INVALID"),
    ("SCB2 on a token without it", 0x80000029, [], "CKR_MECHANISM_INVALID"),
    ("SSF33 on a token without it", 0x80000021, [], "CKR_MECHANISM_INVALID"),
    ("RC4", PyKCS11.CKM_RC4_KEY_GEN, [], "CKR_OK"),
    ("RC2", PyKCS11.CKM_RC2_KEY_GEN, [], "CKR_OK"),
    ("RC2 of 0", PyKCS11.CKM_RC2_KEY_GEN, length(0), "CKR_KEY_SIZE_RANGE"),
    ("generic secret", PyKCS11.CKM_GENERIC_SECRET_KEY_GEN, [], "CKR_OK"),
    ("generic secret of 257", PyKCS11.CKM_GENERIC_SECRET_KEY_GEN, length(257), "CKR_KEY_SIZE_RANGE"),
    ("DSA key generation", PyKCS11.CKM_DSA_KEY_PAIR_GEN, [], "CKR_MECHANISM_INVALID"),
]
handles = []
for name, mechanism, template, want in cases:
    result, handle = generate(session, mechanism, template)
    check(name, result, want)
    if handle:
        handles.append(handle)
check("session key handles", handles[:2], [0x60000001, 0x60000002])

ro = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION)
check("token key in a read-only session",
      generate(ro, PyKCS11.CKM_AES_KEY_GEN, [(PyKCS11.CKA_TOKEN, True)])[0], "CKR_SESSION_READ_ONLY")
sys.exit(1 if failures else 0)
