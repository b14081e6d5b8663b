#!/usr/bin/python3
"""RSA and SM2 keys made on a mass-storage and a HID banking token, used
through PyKCS11: signatures that OpenSSL verifies (RSA through the
cryptography package, SM2 through the openssl command), XML display and
file documents the token shows and signs once its key confirms them, raw
RSA-X-509 refused, and the decryption of a block OpenSSL encrypted. Exits 1
when a case gives another result than it should.
    banking_signing.py EMULATOR MODULE-BESIDE-STAND-IN INDEX-WRITER USER_PIN"""
import hashlib
import os
import subprocess
import sys
import tempfile

import PyKCS11
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa

emulator, module, writer, user_pin = sys.argv[1:5]
TOKENS = [("mass", "00000021"), ("hid", "00000022")]
SHA1_INFO = bytes.fromhex("3021300906052b0e03021a05000414")
SM2_SPKI = bytes.fromhex("3059301306072a8648ce3d020106082a811ccf5501822d034200")
SM2_KEY_PAIR_GEN, SM2_SM3 = 0x10009, 0x10004
failures = 0


def run(*args):
    return subprocess.run([emulator, *args], capture_output=True, text=True, check=True).stdout


def check(name, got, want):
    global failures
    ok = got == want
    failures += not ok
    print("%-44s %-36s%s" % (name, got, "" if ok else "   (want %s)" % (want,)))


class Presser:
    """Presses the token's key once it has answered 9001, as the user would.
    A process of its own: PyKCS11 holds the interpreter while the module
    waits for the key."""

    SCRIPT = """for _ in $(seq 1 3000); do
  if "$0" log "$1" | grep -q ' 9001$'; then exec "$0" button "$1" "$2"; fi
  sleep 0.01
done"""

    def __init__(self, location, outcome):
        # The shell and its tools are not built with the sanitizer that may
        # be preloaded into this interpreter.
        environment = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        self.process = subprocess.Popen(["bash", "-c", self.SCRIPT, emulator, location, outcome], env=environment)

    def join(self):
        try:
            self.process.wait(timeout=1)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def sign(session, key, mechanism, data):
    try:
        return "CKR_OK", bytes(session.sign(key, data, PyKCS11.Mechanism(mechanism, None)))
    except PyKCS11.PyKCS11Error as e:
        return PyKCS11.CKR[e.value], b""


def sm2_verified(point, signature, data):
    """OpenSSL's SM2 verification over SM3(Z || data), Z with the usual id."""
    with tempfile.TemporaryDirectory() as folder:
        paths = {name: os.path.join(folder, name) for name in ("pub", "sig", "msg")}
        for name, content in (("pub", SM2_SPKI + point), ("sig", signature), ("msg", data)):
            with open(paths[name], "wb") as f:
                f.write(content)
        result = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey", paths["pub"],
                                 "-rawin", "-digest", "sm3", "-pkeyopt", "distid:1234567812345678", "-in", paths["msg"],
                                 "-sigfile", paths["sig"]],
                                capture_output=True)
    return "verified" if result.returncode == 0 else "bad signature"


def confirmed_sign(session, key, mechanism, data, location):
    """A signature the token asks to confirm: its key pressed OK. The log
    starts empty, so that only this signature's 9001 counts."""
    run("log", location, "clear")
    presser = Presser(location, "ok")
    try:
        return sign(session, key, mechanism, data)
    finally:
        presser.join()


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
        # zip would stop at the shorter list and pass having signed nothing.
        check("slots with a token", len(slots), len(TOKENS))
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
            rv, signature = confirmed_sign(session, prv, PyKCS11.CKM_SHA256_RSA_PKCS, document, location)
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

            # SM2: a display document with its "E" part hashed on the token, a
            # file document whose value the token shows and signs, and one
            # without "M" that must not sign the texts of the one before.
            sm2_id = [(PyKCS11.CKA_ID, b"banking sm2")]
            sm2_pub, sm2_prv = session.generateKeyPair(
                [(PyKCS11.CKA_TOKEN, True)] + sm2_id, [(PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_SIGN, True)] + sm2_id,
                PyKCS11.Mechanism(SM2_KEY_PAIR_GEN, None))
            point = bytes(session.getAttributeValue(sm2_pub, [PyKCS11.CKA_MODULUS], allAsBinary=True)[0])
            display = b"<T><D><M><k>amount</k><v>9.99</v></M></D><E><M><k>to</k><v>x</v></M></E></T>"
            rv, signature = confirmed_sign(session, sm2_prv, SM2_SM3, display, location)
            check(model + " SM2 display document", (rv, sm2_verified(point, signature, display)), ("CKR_OK", "verified"))
            file_document = b"<T><DMBFILE><M><k>payee</k><v>ACME 42.00</v></M></DMBFILE></T>"
            rv, signature = confirmed_sign(session, sm2_prv, SM2_SM3, file_document, location)
            check(model + " SM2 file document", (rv, sm2_verified(point, signature, b"ACME 42.00")),
                  ("CKR_OK", "verified"))
            # The driver answers CKR_DATA_INVALID; the session's token-hash
            # signing reports every refusal of the token key as CKR_CANCEL.
            run("log", location, "clear")
            rv = sign(session, sm2_prv, SM2_SM3, b"<T><DMBFILE/></T>")[0]
            signed = any(" 2A 9E 00 " in line for line in run("log", location).splitlines())
            check(model + " SM2 file document without M", (rv != "CKR_OK", signed), (True, False))
            session.logout()
            session.closeSession()
    finally:
        run("stop")
print("ALL CHECKS PASSED" if failures == 0 else "%d FAILED" % failures)
sys.exit(1 if failures else 0)
