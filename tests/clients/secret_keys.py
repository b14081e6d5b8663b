#!/usr/bin/python3
"""C_GenerateKey on a personalised emulated token: one table of mechanisms,
CKA_VALUE_LEN, the result and the value's length. Exits 1 when a case gives another result than it should.
    secret_keys.py MODULE USER_PIN"""
import sys

import PyKCS11

module, user_pin = sys.argv[1:3]
lib = PyKCS11.PyKCS11Lib()
lib.load(module)
slot = lib.getSlotList(tokenPresent=True)[0]
session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
failures = 0
values = {}


def generate(s, mechanism, template):
    """(result and value length, handle) of one generation."""
    try:
        key = s.generateKey(template, PyKCS11.Mechanism(mechanism, None))
    except PyKCS11.PyKCS11Error as e:
        return PyKCS11.CKR[e.value], None
    cls, value = s.getAttributeValue(key, [PyKCS11.CKA_CLASS, PyKCS11.CKA_VALUE], allAsBinary=True)
    if bytes(cls) != PyKCS11.CKO_SECRET_KEY.to_bytes(8, sys.byteorder):
        return "class %s" % bytes(cls).hex(), None
    values[key.value()] = bytes(value)
    return "CKR_OK %d" % len(value), key.value()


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
    ("AES without a length", PyKCS11.CKM_AES_KEY_GEN, [], "CKR_OK 16"),
    ("AES of 32", PyKCS11.CKM_AES_KEY_GEN, length(32), "CKR_OK 32"),
    ("AES of 20", PyKCS11.CKM_AES_KEY_GEN, length(20), "CKR_KEY_SIZE_RANGE"),
    ("DES of 3", PyKCS11.CKM_DES_KEY_GEN, length(3), "CKR_KEY_SIZE_RANGE"),
    ("DES", PyKCS11.CKM_DES_KEY_GEN, [], "CKR_OK 8"),
    ("3DES", PyKCS11.CKM_DES3_KEY_GEN, [], "CKR_OK 24"),
    ("double-length DES", PyKCS11.CKM_DES2_KEY_GEN, [], "CKR_ATTRIBUTE_TYPE_INVALID"),
    # The first model lists both in hardware.
    ("SCB2", 0x80000029, [], "CKR_OK 32"),
    ("SSF33", 0x80000021, [], "CKR_OK 16"),
    ("RC4", PyKCS11.CKM_RC4_KEY_GEN, [], "CKR_OK 8"),
    ("RC2", PyKCS11.CKM_RC2_KEY_GEN, [], "CKR_OK 8"),
    ("RC2 of 0", PyKCS11.CKM_RC2_KEY_GEN, length(0), "CKR_KEY_SIZE_RANGE"),
    ("generic secret", PyKCS11.CKM_GENERIC_SECRET_KEY_GEN, [], "CKR_OK 8"),
    ("generic secret of 257", PyKCS11.CKM_GENERIC_SECRET_KEY_GEN, length(257), "CKR_KEY_SIZE_RANGE"),
    ("DSA key generation", PyKCS11.CKM_DSA_KEY_PAIR_GEN, [], "CKR_MECHANISM_INVALID"),
]
handles = []
by_name = {}
for name, mechanism, template, want in cases:
    result, handle = generate(session, mechanism, template)
    check(name, result, want)
    if handle:
        handles.append(handle)
        by_name[name] = values[handle]
check("session key handles", handles[:2], [0x60000001, 0x60000002])
check("SCB2 bytes 16 to 31", by_name["SCB2"][16:].hex(), "00" * 16)

ro = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION)
check("token key in a read-only session",
      generate(ro, PyKCS11.CKM_AES_KEY_GEN, [(PyKCS11.CKA_TOKEN, True)])[0], "CKR_SESSION_READ_ONLY")
sys.exit(1 if failures else 0)
