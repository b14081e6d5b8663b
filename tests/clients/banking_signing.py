#!/usr/bin/python3
"""RSA keys made on a mass-storage and a HID banking token, used through
PyKCS11: signatures that OpenSSL (the cryptography package) verifies, an
XML display document hashed on the token and confirmed with its key, raw
RSA-X-509 refused, and the decryption of a block OpenSSL encrypted. Exits 1
when a case gives another result than it should. Not registered yet: it
needs the sessions' signing and decryption with token keys.
    banking_signing.py EMULATOR MODULE-BESIDE-STAND-IN INDEX-WRITER USER_PIN"""
import hashlib
import os
import subprocess
import sys
import tempfile
import threading

import PyKCS11
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa

emulator, module, writer, user_pin = sys.argv[1:5]
TOKENS = [("mass", "00000021"), ("hid", "00000022")]
SHA1_INFO = bytes.fromhex("3021300906052b0e03021a05000414")
failures = 0


def run(*args):
    return subprocess.run([emulator, *args], capture_output=True, text=True, check=True).stdout


def check(name, got, want):
    global failures
    ok = got == want
    failures += not ok
    print("%-44s %-36s%s" % (name, got, "" if ok else "   (want %s)" % (want,)))


class Presser:
    """Presses the token's key once it has answered 9001, as the user would;
    gives up when the operation has ended without asking."""

    def __init__(self, location, outcome):
        self.ended = threading.Event()
        self.thread = threading.Thread(target=self.press, args=(location, outcome))
        self.thread.start()

    def press(self, location, outcome):
        while not self.ended.wait(0.01):
            if any(line.endswith(" 9001") for line in run("log", location).splitlines()):
                run("button", location, outcome)
                return

    def join(self):
        self.ended.set()
        self.thread.join()


def sign(session, key, mechanism, data):
    try:
        return "CKR_OK", bytes(session.sign(key, data, PyKCS11.Mechanism(mechanism, None)))
    except PyKCS11.PyKCS11Error as e:
        return PyKCS11.CKR[e.value], b""


def verified(public, signature, data, digest):
    try:
        public.verify(signature, data, padding.PKCS1v15(), digest)
        return "verified"
    except InvalidSignature:
        return "bad signature"


with tempfile.TemporaryDirectory() as work:
    index = os.path.join(work, "index")
    for model, location in TOKENS:
        run("plug", "--model", model, "--location", location)
    subprocess.run([writer, index], check=True)
    for _, location in TOKENS:
        run("write-file", location, "A001", index)
    try:
        lib = PyKCS11.PyKCS11Lib()
        lib.load(module)
        slots = lib.getSlotList(tokenPresent=True)
        for (model, location), slot in zip(TOKENS, slots):
            session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
            session.login(user_pin)
            pub, prv = session.generateKeyPair(
                [(PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_MODULUS_BITS, 2048), (PyKCS11.CKA_PUBLIC_EXPONENT, (1, 0, 1))],
                [(PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_PRIVATE, True), (PyKCS11.CKA_SIGN, True),
                 (PyKCS11.CKA_DECRYPT, True)],
                PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS_KEY_PAIR_GEN, None))
            n, e = session.getAttributeValue(pub, [PyKCS11.CKA_MODULUS, PyKCS11.CKA_PUBLIC_EXPONENT], allAsBinary=True)
            public = rsa.RSAPublicNumbers(int.from_bytes(bytes(e), "big"), int.from_bytes(bytes(n), "big")).public_key()
            check(model + " pair made on the token", public.key_size, 2048)

            message = b"pay 100 to the shop"
            rv, signature = sign(session, prv, PyKCS11.CKM_SHA1_RSA_PKCS, message)
            check(model + " SHA1-RSA-PKCS", (rv, verified(public, signature, message, hashes.SHA1())),
                  ("CKR_OK", "verified"))
            info = SHA1_INFO + hashlib.sha1(message).digest()
            rv, signature = sign(session, prv, PyKCS11.CKM_RSA_PKCS, info)
            check(model + " RSA-PKCS over a DigestInfo", (rv, verified(public, signature, message, hashes.SHA1())),
                  ("CKR_OK", "verified"))
            # The token would decipher a raw block and hand back garbage.
            check(model + " RSA-X-509", sign(session, prv, PyKCS11.CKM_RSA_X_509, bytes(256))[0],
                  "CKR_MECHANISM_INVALID")

            # The token hashes the display document itself and asks for its key.
            document = b"<T><D><M><k>amount</k><v>100.00</v></M><M><k>to</k><v>shop</v></M></D></T>"
            run("log", location, "clear")
            presser = Presser(location, "ok")
            rv, signature = sign(session, prv, PyKCS11.CKM_SHA256_RSA_PKCS, document)
            presser.join()
            check(model + " SHA256-RSA-PKCS display document",
                  (rv, verified(public, signature, document, hashes.SHA256())), ("CKR_OK", "verified"))
            lines = run("log", location).splitlines()
            check(model + " document hashed on the token", any(" 00 2A 90 80 " in line for line in lines), True)
            check(model + " confirmed on the token", any(line.endswith(" 9001") for line in lines), True)

            secret = bytes(range(16))
            # A ciphertext whose second byte is 01 can pass the driver's
            # type-1 block check (about one in 700) and is not deciphered whole.
            block = public.encrypt(secret, padding.PKCS1v15())
            while block[1] == 0x01:
                block = public.encrypt(secret, padding.PKCS1v15())
            try:
                plain = bytes(session.decrypt(prv, block, PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS, None)))
                got = ("CKR_OK", plain.hex())
            except PyKCS11.PyKCS11Error as e:
                got = (PyKCS11.CKR[e.value], "")
            check(model + " RSA-PKCS decryption", got, ("CKR_OK", secret.hex()))
            session.logout()
            session.closeSession()
    finally:
        run("stop")
print("ALL CHECKS PASSED" if failures == 0 else "%d FAILED" % failures)
sys.exit(1 if failures else 0)
