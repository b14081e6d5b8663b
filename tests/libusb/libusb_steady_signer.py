#!/usr/bin/python3
"""Signs with the key 5a01 in a loop, checking each signature against the
public key file, until its standard input closes; prints "ready" after the
first signature and "signed N, all verified" or "FAIL ..." at the end.
    libusb_steady_signer.py MODULE USER_PIN PUBLIC_KEY_DER"""
import select
import sys

import PyKCS11
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

module, user_pin, public_path = sys.argv[1:4]
with open(public_path, "rb") as f:
    public = serialization.load_der_public_key(f.read())
lib = PyKCS11.PyKCS11Lib()
lib.load(module)
session = lib.openSession(lib.getSlotList(tokenPresent=True)[0], PyKCS11.CKF_SERIAL_SESSION)
session.login(user_pin)
key = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_ID, (0x5A, 0x01))])[0]
message = b"steady signer"
count = 0
while True:
    try:
        signature = bytes(session.sign(key, message, PyKCS11.Mechanism(PyKCS11.CKM_SHA1_RSA_PKCS, None)))
        public.verify(signature, message, padding.PKCS1v15(), hashes.SHA1())
    except Exception as e:  # a refused or wrong signature ends the run
        print("FAIL signature %d: %r" % (count + 1, e), flush=True)
        sys.exit(1)
    count += 1
    if count == 1:
        print("ready", flush=True)
    if select.select([sys.stdin], [], [], 0)[0] and not sys.stdin.buffer.read1(64):
        break
print("signed %d, all verified" % count, flush=True)
