#!/usr/bin/python3
"""RSA encryption and decryption with session keys imported from OpenSSL on
a personalised emulated token: PKCS#1 v1.5 in pieces of k - 11 bytes and raw
blocks, each direction checked by OpenSSL (python3-cryptography); SM2
decryption on the token of an OpenSSL ciphertext under a token pair. Prints
each case and exits 1 when one gives another result than it should.
    asymmetric_ciphers.py MODULE USER_PIN"""
import os
import subprocess
import sys
import tempfile

import PyKCS11
from PyKCS11 import ckbytelist

from cipher_checks import check, finish, name_of
from cryptography.hazmat.primitives.asymmetric import padding, rsa

module, user_pin = sys.argv[1:3]
lib = PyKCS11.PyKCS11Lib()
lib.load(module)
slot = lib.getSlotList(tokenPresent=True)[0]
s = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
s.login(user_pin)
OK = PyKCS11.CKR_OK



def big(n, length=None):
    return n.to_bytes(length or (n.bit_length() + 7) // 8, "big")


key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
numbers = key.private_numbers()
public = numbers.public_numbers
k = 128
common = [(PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_RSA), (PyKCS11.CKA_TOKEN, False),
          (PyKCS11.CKA_MODULUS, big(public.n)), (PyKCS11.CKA_PUBLIC_EXPONENT, big(public.e))]
pub = s.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY), (PyKCS11.CKA_ENCRYPT, True)] + common)
prv = s.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_DECRYPT, True),
                      (PyKCS11.CKA_PRIVATE_EXPONENT, big(numbers.d, k)), (PyKCS11.CKA_PRIME_1, big(numbers.p, k // 2)),
                      (PyKCS11.CKA_PRIME_2, big(numbers.q, k // 2)), (PyKCS11.CKA_EXPONENT_1, big(numbers.dmp1, k // 2)),
                      (PyKCS11.CKA_EXPONENT_2, big(numbers.dmq1, k // 2)),
                      (PyKCS11.CKA_COEFFICIENT, big(numbers.iqmp, k // 2))] + common)


def run(encrypt, mechanism, handle, data, room=None):
    m = PyKCS11.Mechanism(mechanism, None)
    init = s.lib.C_EncryptInit if encrypt else s.lib.C_DecryptInit
    call = s.lib.C_Encrypt if encrypt else s.lib.C_Decrypt
    rv = init(s.session, m.to_native(), handle)
    if rv != OK:
        return name_of(rv), None
    out = ckbytelist()
    rv = call(s.session, ckbytelist(data), out)
    if rv != OK:
        return name_of(rv), None
    out = ckbytelist([0] * (room if room is not None else max(len(out), 1)))
    rv = call(s.session, ckbytelist(data), out)
    if rv == PyKCS11.CKR_BUFFER_TOO_SMALL:
        # A short buffer leaves the operation for a retry: end it here.
        call(s.session, ckbytelist(data), ckbytelist([0] * max(len(out), 1024)))
    return name_of(rv), bytes(out) if rv == OK else None


def openssl_decrypt_blocks(cipher):
    return [key.decrypt(cipher[i:i + k], padding.PKCS1v15()) for i in range(0, len(cipher), k)]


message = bytes((5 * i + 1) & 0xFF for i in range(300))
for n, blocks in ((100, [100]), (117, [117, 0]), (118, [117, 1]), (234, [117, 117, 0])):
    rv, cipher = run(True, PyKCS11.CKM_RSA_PKCS, pub, message[:n])
    check("RSA-PKCS C_Encrypt of %d bytes" % n, (rv, len(cipher or b"")), ("CKR_OK", k * len(blocks)))
    pieces = openssl_decrypt_blocks(cipher)
    check("  OpenSSL decrypts the pieces", [len(p) for p in pieces], blocks)
    check("  joined, the data", b"".join(pieces), message[:n])

one = public.public_key().encrypt(message[:50], padding.PKCS1v15())
two = public.public_key().encrypt(message[50:90], padding.PKCS1v15())
check("RSA-PKCS C_Decrypt of an OpenSSL block", run(False, PyKCS11.CKM_RSA_PKCS, prv, one), ("CKR_OK", message[:50]))
check("RSA-PKCS C_Decrypt of two blocks joins them", run(False, PyKCS11.CKM_RSA_PKCS, prv, one + two),
      ("CKR_OK", message[:90]))
check("RSA-PKCS C_Decrypt into a short buffer", run(False, PyKCS11.CKM_RSA_PKCS, prv, one, 20)[0],
      "CKR_BUFFER_TOO_SMALL")
check("RSA-PKCS C_Decrypt of a raw block", run(False, PyKCS11.CKM_RSA_PKCS, prv, big(pow(7, public.e, public.n), k))[0],
      "CKR_DATA_LEN_RANGE")
check("RSA-PKCS C_Decrypt of less than a block", run(False, PyKCS11.CKM_RSA_PKCS, prv, message[:100])[0],
      "CKR_DATA_LEN_RANGE")

raw = b"\x00" + message[:k - 1]
rv, cipher = run(True, PyKCS11.CKM_RSA_X_509, pub, raw)
check("RSA-X-509 C_Encrypt is the raw public operation", cipher, big(pow(int.from_bytes(raw, "big"), public.e, public.n), k))
check("RSA-X-509 C_Decrypt gives the block back", run(False, PyKCS11.CKM_RSA_X_509, prv, cipher), ("CKR_OK", raw))
check("RSA-X-509 C_Encrypt of 100 bytes", run(True, PyKCS11.CKM_RSA_X_509, pub, message[:100])[0], "CKR_DATA_LEN_RANGE")
check("RSA-PKCS with the private key", run(True, PyKCS11.CKM_RSA_PKCS, prv, message[:10])[0],
      "CKR_KEY_FUNCTION_NOT_PERMITTED")
check("RSA-PKCS decryption with the public key", run(False, PyKCS11.CKM_RSA_PKCS, pub, one)[0],
      "CKR_KEY_FUNCTION_NOT_PERMITTED")
m = PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS, None)
s.lib.C_DecryptInit(s.session, m.to_native(), prv)
check("RSA-PKCS C_DecryptUpdate", name_of(s.lib.C_DecryptUpdate(s.session, ckbytelist(one), ckbytelist([0] * k))),
      "CKR_MECHANISM_INVALID")
s.lib.C_EncryptInit(s.session, m.to_native(), pub)
check("RSA-PKCS C_EncryptFinal", name_of(s.lib.C_EncryptFinal(s.session, ckbytelist([0] * k))), "CKR_MECHANISM_INVALID")
# RSA-PKCS has no updates (they would leave unpadded); raw RSA updates put
# whole blocks through the public operation.
s.lib.C_EncryptInit(s.session, m.to_native(), pub)
check("RSA-PKCS C_EncryptUpdate", name_of(s.lib.C_EncryptUpdate(s.session, ckbytelist(raw), ckbytelist([0] * k))),
      "CKR_MECHANISM_INVALID")
s.lib.C_EncryptInit(s.session, PyKCS11.Mechanism(PyKCS11.CKM_RSA_X_509, None).to_native(), pub)
update_out = ckbytelist([0] * (2 * k))
check("RSA-X-509 C_EncryptUpdate of a block and 10 bytes",
      (name_of(s.lib.C_EncryptUpdate(s.session, ckbytelist(raw + message[:10]), update_out)), bytes(update_out)),
      ("CKR_OK", big(pow(int.from_bytes(raw, "big"), public.e, public.n), k)))
check("  a second set-up while it runs", name_of(s.lib.C_EncryptInit(s.session, m.to_native(), pub)),
      "CKR_OPERATION_ACTIVE")
s.lib.C_EncryptFinal(s.session, ckbytelist([0] * k))  # refused, which ends it
m = PyKCS11.Mechanism(0x10001, None)
check("SM2 with an RSA key", name_of(s.lib.C_EncryptInit(s.session, m.to_native(), pub)), "CKR_KEY_TYPE_INCONSISTENT")


# SM2: a pair generated on the token, OpenSSL encrypting under its point.
def der_items(der):
    """The contents of the items of a DER SEQUENCE."""
    def length_at(i):
        first = der[i]
        if first < 0x80:
            return first, i + 1
        n = first & 0x7F
        return int.from_bytes(der[i + 1:i + 1 + n], "big"), i + 1 + n
    _, i = length_at(1)
    items = []
    while i < len(der):
        n, start = length_at(i + 1)
        items.append(der[start:start + n])
        i = start + n
    return items


sm2_id = [(PyKCS11.CKA_ID, b"sm2 cipher")]
sm2_pub, sm2_prv = s.generateKeyPair([(PyKCS11.CKA_TOKEN, True)] + sm2_id, [(PyKCS11.CKA_TOKEN, True)] + sm2_id,
                                     PyKCS11.Mechanism(0x10009, None))
point = bytes(s.getAttributeValue(sm2_pub, [PyKCS11.CKA_MODULUS], allAsBinary=True)[0])
spki = bytes.fromhex("3059301306072a8648ce3d020106082a811ccf5501822d034200") + point
plain = message[:40]
with tempfile.TemporaryDirectory() as folder:
    with open(os.path.join(folder, "sm2.der"), "wb") as f:
        f.write(spki)
    der = subprocess.run(["openssl", "pkeyutl", "-encrypt", "-pubin", "-keyform", "DER", "-inkey",
                          os.path.join(folder, "sm2.der")], input=plain, capture_output=True, check=True).stdout
x, y, c3, c2 = der_items(der)
sm2_cipher = x[-32:].rjust(32, b"\0") + y[-32:].rjust(32, b"\0") + c3 + c2
m = PyKCS11.Mechanism(0x10001, None)
check("SM2 C_DecryptInit with the token key", name_of(s.lib.C_DecryptInit(s.session, m.to_native(), sm2_prv)),
      "CKR_OK")
query = ckbytelist()
check("SM2 length query of %d bytes" % len(sm2_cipher),
      (name_of(s.lib.C_Decrypt(s.session, ckbytelist(sm2_cipher), query)), len(query)), ("CKR_OK", len(plain)))
check("SM2 C_Decrypt of OpenSSL's ciphertext",
      (name_of(s.lib.C_Decrypt(s.session, ckbytelist(sm2_cipher), query)), bytes(query)), ("CKR_OK", plain))
s.lib.C_DecryptInit(s.session, m.to_native(), sm2_prv)
check("SM2 C_Decrypt of 96 bytes",
      name_of(s.lib.C_Decrypt(s.session, ckbytelist(sm2_cipher[:96]), ckbytelist([0] * 96))),
      "CKR_ENCRYPTED_DATA_LEN_RANGE")
# A set-up belongs to its key, not to its handle: with the key gone and
# its handle given to a new pair's key, the operation must not decrypt
# under the new key.
s.lib.C_DecryptInit(s.session, m.to_native(), sm2_prv)
s.destroyObject(sm2_pub)
s.destroyObject(sm2_prv)
new_pub, new_prv = s.generateKeyPair([(PyKCS11.CKA_TOKEN, True)] + sm2_id, [(PyKCS11.CKA_TOKEN, True)] + sm2_id,
                                     PyKCS11.Mechanism(0x10009, None))
new_point = bytes(s.getAttributeValue(new_pub, [PyKCS11.CKA_MODULUS], allAsBinary=True)[0])
with tempfile.TemporaryDirectory() as folder:
    with open(os.path.join(folder, "sm2.der"), "wb") as f:
        f.write(bytes.fromhex("3059301306072a8648ce3d020106082a811ccf5501822d034200") + new_point)
    der = subprocess.run(["openssl", "pkeyutl", "-encrypt", "-pubin", "-keyform", "DER", "-inkey",
                          os.path.join(folder, "sm2.der")], input=plain, capture_output=True, check=True).stdout
x, y, c3, c2 = der_items(der)
new_cipher = x[-32:].rjust(32, b"\0") + y[-32:].rjust(32, b"\0") + c3 + c2
room = ckbytelist([0] * len(plain))
check("SM2 C_Decrypt once the key's handle names another key",
      name_of(s.lib.C_Decrypt(s.session, ckbytelist(new_cipher), room)), "CKR_KEY_HANDLE_INVALID")
s.destroyObject(new_pub)
s.destroyObject(new_prv)

finish()
