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

print("ALL CHECKS PASSED" if not failures else "FAILED: " + "; ".join(failures))
