"""Token SM2 public keys on an emulated personalised first-model token
(location 12): a point the token's record cannot hold is refused at creation,
and a key whose key file the card cannot read leaves the token usable in every
new process, the key left out until its key file reads again.
Prints "ALL CHECKS PASSED" at the end.

    key_records.py MODULE EMULATOR USER_PIN
"""
import subprocess
import sys

import PyKCS11

MODULE, EMULATOR, USER_PIN = sys.argv[1:4]
LOCATION = "00000012"
CKK_SM2 = 0x10001
T = PyKCS11.CK_TRUE
failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


def emulator(*args):
    subprocess.run([EMULATOR, *args], capture_output=True, check=True)


def sm2_public(key_id, point):
    return [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY), (PyKCS11.CKA_KEY_TYPE, CKK_SM2),
            (PyKCS11.CKA_TOKEN, T), (PyKCS11.CKA_ID, key_id), (PyKCS11.CKA_MODULUS, point)]


# What a new process sees: C_GetTokenInfo's result and the SM2 key ids.
PROBE = r"""
import sys, PyKCS11
lib = PyKCS11.PyKCS11Lib(); lib.load(sys.argv[1])
slot = lib.getSlotList(tokenPresent=True)[0]
try:
    lib.getTokenInfo(slot)
    s = lib.openSession(slot)
    ids = [bytes(s.getAttributeValue(h, [PyKCS11.CKA_ID], allAsBinary=True)[0]).hex()
           for h in s.findObjects([(PyKCS11.CKA_KEY_TYPE, 0x10001)])]
    print("CKR_OK", ",".join(sorted(ids)) or "-")
except PyKCS11.PyKCS11Error as e:
    print(PyKCS11.CKR.get(e.value, hex(e.value)), "-")
"""


def new_process():
    out = subprocess.run([sys.executable, "-c", PROBE, MODULE], capture_output=True, text=True).stdout.split()
    return tuple(out) if len(out) == 2 else ("no answer", "-")


lib = PyKCS11.PyKCS11Lib()
lib.load(MODULE)
slot = lib.getSlotList(tokenPresent=True)[0]
session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
# Before the login: a key is private unless its template says otherwise, and
# a public session makes none, nothing sent to the token.
sm2_private = [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_KEY_TYPE, CKK_SM2),
               (PyKCS11.CKA_ID, b"\x09"), (PyKCS11.CKA_MODULUS, b"\x04" + bytes(range(1, 65))),
               (PyKCS11.CKA_PRIVATE_EXPONENT, b"\x11" * 32)]
aes = [(PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_AES),
       (PyKCS11.CKA_VALUE, b"k" * 16)]
for name, template in (("SM2 private", sm2_private), ("AES", aes)):
    for token in (PyKCS11.CK_FALSE, T):
        emulator("log", LOCATION, "clear")
        try:
            session.createObject(template + [(PyKCS11.CKA_TOKEN, token)])
            rv = "CKR_OK"
        except PyKCS11.PyKCS11Error as error:
            rv = PyKCS11.CKR.get(error.value, hex(error.value))
        log = subprocess.run([EMULATOR, "log", LOCATION], capture_output=True, text=True).stdout
        check(rv == "CKR_USER_NOT_LOGGED_IN" and " F4 " not in log and " D6 " not in log,
              "a public session makes no %s key (token %d): %s" % (name, token, rv))
session.login(USER_PIN)
xy = bytes(range(1, 65))
try:
    session.createObject(sm2_public(b"\x02", xy))
    rv = "CKR_OK"
except PyKCS11.PyKCS11Error as error:
    rv = PyKCS11.CKR.get(error.value, hex(error.value))
check(rv == "CKR_ATTRIBUTE_VALUE_INVALID", "a 64-byte SM2 point is refused: " + rv)
seen = new_process()
check(seen == ("CKR_OK", "-"), "a new process still reads the token: " + " ".join(seen))

session.createObject(sm2_public(b"\x03", b"\x04" + xy))
check(new_process() == ("CKR_OK", "03"), "a new process finds the key 04 || X || Y made")
# The card answers the public point's read with a bad length from now on.
emulator("fault", LOCATION, "answer", "E6", "9000")
seen = new_process()
check(seen == ("CKR_OK", "-"), "an unreadable key file leaves the token usable, the key left out: " + " ".join(seen))
emulator("fault", LOCATION, "clear")
check(new_process() == ("CKR_OK", "03"), "the key is back once its key file reads")

# What may not change on a key: its type, its key file and its material.
CKA_KEY_FILE_INDEX = 0x80455054
rsa_public = [(PyKCS11.CKA_TOKEN, T), (PyKCS11.CKA_MODULUS_BITS, 1024),
              (PyKCS11.CKA_PUBLIC_EXPONENT, b"\x01\x00\x01")]
rsa_private = [(PyKCS11.CKA_TOKEN, T), (PyKCS11.CKA_PRIVATE, T), (PyKCS11.CKA_SIGN, T)]
first = session.generateKeyPair(rsa_public, rsa_private)
second = session.generateKeyPair(rsa_public, rsa_private)


def key_file(handle):
    return bytes(session.getAttributeValue(handle, [CKA_KEY_FILE_INDEX], allAsBinary=True)[0])


files = (key_file(first[1]), key_file(second[1]))
check(files[0] != files[1], "two pairs in two key files")
for name, attr, value in [("CKA_KEY_FILE_INDEX", CKA_KEY_FILE_INDEX, files[0]),
                          ("CKA_KEY_TYPE", PyKCS11.CKA_KEY_TYPE, CKK_SM2),
                          ("CKA_MODULUS", PyKCS11.CKA_MODULUS, b"\xc1" * 128),
                          ("CKA_PUBLIC_EXPONENT", PyKCS11.CKA_PUBLIC_EXPONENT, b"\x03"),
                          ("CKA_LOCAL", PyKCS11.CKA_LOCAL, PyKCS11.CK_FALSE)]:
    for half, handle in (("public", second[0]), ("private", second[1])):
        try:
            session.setAttributeValue(handle, [(attr, value)])
            rv = "CKR_OK"
        except PyKCS11.PyKCS11Error as error:
            rv = PyKCS11.CKR.get(error.value, hex(error.value))
        check(rv == "CKR_ATTRIBUTE_READ_ONLY", "%s of the %s key stays: %s" % (name, half, rv))
session.setAttributeValue(second[1], [(PyKCS11.CKA_LABEL, b"renamed")])
check(key_file(second[1]) == files[1] and key_file(second[0]) == files[1], "the second pair keeps its key file")
seen = new_process()
check(seen[0] == "CKR_OK", "a new process still reads the token: " + " ".join(seen))

print("ALL CHECKS PASSED" if not failures else "FAILED: " + "; ".join(failures))
