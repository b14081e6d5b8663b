#!/usr/bin/python3
"""Signatures with RSA session keys on a personalised emulated token.

With a key pair made by OpenSSL and created as session objects, every
hash-and-sign mechanism signs in one part and in uneven pieces (the
same signature), OpenSSL (through the cryptography package) verifies, and
so do C_Verify and C_VerifyUpdate/C_VerifyFinal. Exits 1 when a check
fails.
    session_key_signing.py MODULE USER_PIN"""
import sys

import PyKCS11
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa

module, user_pin = sys.argv[1:3]
lib = PyKCS11.PyKCS11Lib()
lib.load(module)
slot = lib.getSlotList(tokenPresent=True)[0]
session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
session.login(user_pin)
failures = 0


def check(name, ok, detail=""):
    global failures
    failures += not ok
    print("%s %s %s" % ("ok  " if ok else "FAIL", name, detail), flush=True)


def rv(call, *args):
    try:
        return call(*args), "CKR_OK"
    except PyKCS11.PyKCS11Error as e:
        return None, PyKCS11.CKR[e.value]


def session_pair(bits):
    """A key pair made by OpenSSL, created as session objects."""
    key = rsa.generate_private_key(public_exponent=65537, key_size=bits)
    p = key.private_numbers()

    def b(value):
        return value.to_bytes((value.bit_length() + 7) // 8, "big")

    common = [(PyKCS11.CKA_TOKEN, False), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_RSA),
              (PyKCS11.CKA_MODULUS, b(p.public_numbers.n)), (PyKCS11.CKA_PUBLIC_EXPONENT, b(p.public_numbers.e))]
    public = session.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY), (PyKCS11.CKA_VERIFY, True)] + common)
    private = session.createObject(
        [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_SIGN, True),
         (PyKCS11.CKA_PRIVATE_EXPONENT, b(p.d)), (PyKCS11.CKA_PRIME_1, b(p.p)), (PyKCS11.CKA_PRIME_2, b(p.q)),
         (PyKCS11.CKA_EXPONENT_1, b(p.dmp1)), (PyKCS11.CKA_EXPONENT_2, b(p.dmq1)),
         (PyKCS11.CKA_COEFFICIENT, b(p.iqmp))] + common)
    return public, private, key.public_key()


def mechanism(m):
    return PyKCS11.Mechanism(m, None)


def multi_part_sign(m, key, data, pieces):
    # PyKCS11 offers multi-part signing through its low-level calls only.
    low = session.lib
    ck = PyKCS11.LowLevel.CK_MECHANISM()
    ck.mechanism = m
    rv_ = low.C_SignInit(session.session, ck, key)
    if rv_ != PyKCS11.CKR_OK:
        return None, PyKCS11.CKR[rv_]
    offset = 0
    for size in pieces:
        part = PyKCS11.ckbytelist(data[offset:offset + size])
        offset += size
        rv_ = low.C_SignUpdate(session.session, part)
        if rv_ != PyKCS11.CKR_OK:
            return None, PyKCS11.CKR[rv_]
    out = PyKCS11.ckbytelist()
    rv_ = low.C_SignFinal(session.session, out)
    if rv_ != PyKCS11.CKR_OK:
        return None, PyKCS11.CKR[rv_]
    rv_ = low.C_SignFinal(session.session, out)
    if rv_ != PyKCS11.CKR_OK:
        return None, PyKCS11.CKR[rv_]
    return bytes(out), "CKR_OK"


def multi_part_verify(m, key, data, pieces, signature):
    low = session.lib
    ck = PyKCS11.LowLevel.CK_MECHANISM()
    ck.mechanism = m
    rv_ = low.C_VerifyInit(session.session, ck, key)
    offset = 0
    for size in pieces:
        if rv_ != PyKCS11.CKR_OK:
            break
        rv_ = low.C_VerifyUpdate(session.session, PyKCS11.ckbytelist(data[offset:offset + size]))
        offset += size
    if rv_ == PyKCS11.CKR_OK:
        rv_ = low.C_VerifyFinal(session.session, PyKCS11.ckbytelist(signature))
    return PyKCS11.CKR[rv_]


public, private, openssl_key = session_pair(2048)
data = bytes(range(256)) * 13 + b"tail"
pieces = [1, 63, 64, 65, 1000, len(data) - 1193]
HASHES = [
    (PyKCS11.CKM_MD5_RSA_PKCS, hashes.MD5()),
    (PyKCS11.CKM_SHA1_RSA_PKCS, hashes.SHA1()),
    (PyKCS11.CKM_SHA224_RSA_PKCS, hashes.SHA224()),
    (PyKCS11.CKM_SHA256_RSA_PKCS, hashes.SHA256()),
    (PyKCS11.CKM_SHA384_RSA_PKCS, hashes.SHA384()),
    (PyKCS11.CKM_SHA512_RSA_PKCS, hashes.SHA512()),
]
for m, digest in HASHES:
    name = PyKCS11.CKM[m]
    single, result = rv(session.sign, private, data, mechanism(m))
    check(name + " signs", result == "CKR_OK", result)
    if single is None:
        continue
    single = bytes(single)
    try:
        openssl_key.verify(single, data, padding.PKCS1v15(), digest)
        check(name + " verified by OpenSSL", True)
    except InvalidSignature:
        check(name + " verified by OpenSSL", False)
    multi, result = multi_part_sign(m, private, data, pieces)
    check(name + " in pieces gives the same signature", multi == single, result)
    check(name + " C_Verify", rv(session.verify, public, data, single, mechanism(m))[0] is True)
    check(name + " C_VerifyUpdate and C_VerifyFinal",
          multi_part_verify(m, public, data, pieces, single) == "CKR_OK")
    check(name + " C_VerifyFinal refuses other data",
          multi_part_verify(m, public, b"x" + data[1:], pieces, single) == "CKR_SIGNATURE_INVALID")

# MD2, which OpenSSL no longer offers: the recovered block against RFC 1319.
md2 = bytes.fromhex("3020300c06082a864886f70d020205000410") + bytes.fromhex("da853b0d3f88d99b30283a69e6ded6bb")
signature, result = rv(session.sign, private, b"abc", mechanism(PyKCS11.CKM_MD2_RSA_PKCS))
if signature is not None:
    numbers = openssl_key.public_numbers()
    k = (numbers.n.bit_length() + 7) // 8
    block = pow(int.from_bytes(bytes(signature), "big"), numbers.e, numbers.n).to_bytes(k, "big")
    check("MD2-RSA-PKCS signs the MD2 DigestInfo", block == b"\x00\x01" + b"\xff" * (k - 3 - len(md2)) + b"\x00" + md2)
else:
    check("MD2-RSA-PKCS signs", False, result)

sys.exit(1 if failures else 0)
