#!/usr/bin/python3
"""A token pulled in the middle of a signature and plugged back,
through the system's libusb on the USB double: the signature fails, the
slot empties, and the same process finds the token again by hotplug and
signs with the key it made before. Exits 1 when a check fails.
    libusb_pull_and_replug.py EMULATOR MODULE USER_PIN LOCATION MODEL"""
import os
import subprocess
import sys
import time

import PyKCS11
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa

from libusb_slots import recognised

emulator, module, user_pin, location, model = sys.argv[1:6]
failures = 0


def check(name, got, want):
    global failures
    ok = got == want
    failures += not ok
    print("%-44s %-24s%s" % (name, got, "" if ok else "   (want %s)" % (want,)))


def emulate(*args):
    # The emulator is not built with the sanitizer preloaded into this
    # interpreter, nor does it need the USB double.
    environment = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    subprocess.run([emulator, *args], check=True, capture_output=True, env=environment)


def wait_for(what, present):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if (recognised(lib) if present else not lib.getSlotList(tokenPresent=True)):
            return True
        time.sleep(0.05)
    print("FAIL waited 30 s for the token to be %s" % what)
    return False


def sign(slot, data):
    session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION)
    try:
        session.login(user_pin)
        keys = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_ID, (0x5A, 0x02))])
        if not keys:
            # The token went while its objects were read.
            return "no key", b""
        key = keys[0]
        return "CKR_OK", bytes(session.sign(key, data, PyKCS11.Mechanism(PyKCS11.CKM_SHA1_RSA_PKCS, None)))
    except PyKCS11.PyKCS11Error as e:
        return PyKCS11.CKR.get(e.value, e.value), b""


lib = PyKCS11.PyKCS11Lib()
lib.load(module)
if not wait_for("found", True):
    sys.exit(1)
slot = lib.getSlotList(tokenPresent=True)[0]
session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
session.login(user_pin)
pub, _ = session.generateKeyPair(
    [(PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_MODULUS_BITS, 1024 if model == "k7" else 2048), (PyKCS11.CKA_PUBLIC_EXPONENT, (1, 0, 1)),
     (PyKCS11.CKA_ID, (0x5A, 0x02))],
    [(PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_PRIVATE, True), (PyKCS11.CKA_SIGN, True), (PyKCS11.CKA_ID, (0x5A, 0x02))],
    PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS_KEY_PAIR_GEN, None))
n, e = session.getAttributeValue(pub, [PyKCS11.CKA_MODULUS, PyKCS11.CKA_PUBLIC_EXPONENT], allAsBinary=True)
public = rsa.RSAPublicNumbers(int.from_bytes(bytes(e), "big"), int.from_bytes(bytes(n), "big")).public_key()
session.logout()
session.closeSession()

message = b"pay 100 to the shop"
# The token goes away after a few of the signature's transfers.
emulate("fault", location, "remove-mid-transfer", "3")
rv, _ = sign(slot, message)
check("signature while the token is pulled", rv != "CKR_OK", True)
check("slot empties", wait_for("gone", False), True)

emulate("plug", "--model", model, "--location", location)
check("token found again", wait_for("found again", True), True)
slot = lib.getSlotList(tokenPresent=True)[0]
rv, signature = sign(slot, message)
try:
    public.verify(signature, message, padding.PKCS1v15(), hashes.SHA1())
    verdict = "verified"
except Exception:
    verdict = "not verified"
check("signature after the replug", (rv, verdict), ("CKR_OK", "verified"))
print("ALL CHECKS PASSED" if failures == 0 else "%d CHECKS FAILED" % failures)
sys.exit(1 if failures else 0)
