#!/usr/bin/python3
"""Encryption and decryption with session secret keys on a personalised
emulated token, against OpenSSL (through python3-cryptography and the openssl
command): one cipher table of AES, DES and triple DES in ECB, CBC and
CBC_PAD, both directions, in one part and in uneven parts; the edge lengths;
RC2 with effective bits; RC4 with a short-buffer retry; the login-state rules
of the decryption bodies and the operation errors. Prints each case and
exits 1 when one gives another result than it should.
    ciphers.py MODULE SO_PIN USER_PIN"""
import subprocess
import sys
import warnings

import PyKCS11
from PyKCS11 import ckbytelist

from cipher_checks import check, finish, name_of

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    from cryptography.hazmat.primitives import padding

module, so_pin, user_pin = sys.argv[1:4]
lib = PyKCS11.PyKCS11Lib()
lib.load(module)
slot = lib.getSlotList(tokenPresent=True)[0]
RW = PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION
OK = PyKCS11.CKR_OK



def result(call):
    try:
        call()
        return "CKR_OK"
    except PyKCS11.PyKCS11Error as e:
        return name_of(e.value)


def ulong(n):
    return n.to_bytes(8, sys.byteorder)


def secret_key(session, key_type, value, private=True, token=False):
    return session.createObject([
        (PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY), (PyKCS11.CKA_KEY_TYPE, key_type),
        (PyKCS11.CKA_VALUE, value), (PyKCS11.CKA_TOKEN, token), (PyKCS11.CKA_PRIVATE, private),
        (PyKCS11.CKA_ENCRYPT, True), (PyKCS11.CKA_DECRYPT, True)])


class Low:
    """The data calls one by one, with the two-call length rule made by hand."""

    def __init__(self, session):
        self.s = session
        self.ll = session.lib

    def init(self, encrypt, mechanism, key):
        fn = self.ll.C_EncryptInit if encrypt else self.ll.C_DecryptInit
        # The wrapper owns the parameter bytes: it must outlive the call.
        wrapper = PyKCS11.Mechanism(mechanism[0], mechanism[1])
        return fn(self.s.session, wrapper.to_native(), key)

    def call(self, fn, *data):
        """(rv, output) of a length query and then the call with that room."""
        out = ckbytelist()
        rv = fn(self.s.session, *data, out)
        if rv != OK:
            return rv, None
        # An empty list passes no buffer, which would be a query again.
        room = ckbytelist([0] * max(len(out), 1))
        rv = fn(self.s.session, *data, room)
        return rv, bytes(room) if rv == OK else None

    def one(self, encrypt, data):
        return self.call(self.ll.C_Encrypt if encrypt else self.ll.C_Decrypt, ckbytelist(data))

    def parts(self, encrypt, data, sizes):
        update = self.ll.C_EncryptUpdate if encrypt else self.ll.C_DecryptUpdate
        final = self.ll.C_EncryptFinal if encrypt else self.ll.C_DecryptFinal
        out, pos, lengths = b"", 0, []
        for size in sizes + [len(data)]:
            piece = data[pos:pos + size]
            pos += len(piece)
            if not piece:
                continue
            rv, got = self.call(update, ckbytelist(piece))
            if rv != OK:
                return rv, None, lengths
            out += got
            lengths.append(len(got))
            if pos >= len(data):
                break
        rv, got = self.call(final)
        if rv != OK:
            return rv, None, lengths
        lengths.append(len(got))
        return OK, out + got, lengths


def openssl_cipher(algorithm, mode, key, iv, data, encrypt, pad):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        alg = {"AES": algorithms.AES, "DES": algorithms.TripleDES, "DES3": algorithms.TripleDES}[algorithm](key)
        m = modes.ECB() if mode == "ECB" else modes.CBC(iv)
        block = alg.block_size
        c = Cipher(alg, m)
        if encrypt:
            if pad:
                p = padding.PKCS7(block).padder()
                data = p.update(data) + p.finalize()
            e = c.encryptor()
            return e.update(data) + e.finalize()
        d = c.decryptor()
        plain = d.update(data) + d.finalize()
        if pad:
            u = padding.PKCS7(block).unpadder()
            plain = u.update(plain) + u.finalize()
        return plain


def openssl_command(cipher, key, iv, data, encrypt, pad=True):
    args = ["openssl", "enc", "-" + cipher, "-K", key.hex(), "-provider", "legacy", "-provider", "default"]
    if iv:
        args += ["-iv", iv.hex()]
    if not pad:
        args.append("-nopad")
    if not encrypt:
        args.append("-d")
    return subprocess.run(args, input=data, capture_output=True, check=True).stdout


s = lib.openSession(slot, RW)
s.login(user_pin)
low = Low(s)
message = bytes((7 * i + 3) & 0xFF for i in range(77))

# The cipher table: (name, key type, key, block, ECB, CBC, CBC_PAD).
CKM = PyKCS11
families = [
    ("AES-128", CKM.CKK_AES, bytes(range(16)), 16, CKM.CKM_AES_ECB, CKM.CKM_AES_CBC, CKM.CKM_AES_CBC_PAD, "AES"),
    ("AES-192", CKM.CKK_AES, bytes(range(24)), 16, CKM.CKM_AES_ECB, CKM.CKM_AES_CBC, CKM.CKM_AES_CBC_PAD, "AES"),
    ("AES-256", CKM.CKK_AES, bytes(range(32)), 16, CKM.CKM_AES_ECB, CKM.CKM_AES_CBC, CKM.CKM_AES_CBC_PAD, "AES"),
    ("DES", CKM.CKK_DES, bytes.fromhex("133457799bbcdff1"), 8, CKM.CKM_DES_ECB, CKM.CKM_DES_CBC,
     CKM.CKM_DES_CBC_PAD, "DES"),
    ("DES3", CKM.CKK_DES3, bytes.fromhex("0123456789abcdef23456789abcdef01456789abcdef0123"), 8,
     CKM.CKM_DES3_ECB, CKM.CKM_DES3_CBC, CKM.CKM_DES3_CBC_PAD, "DES3"),
]
uneven = [1, 7, 13, 2, 30]
for name, key_type, value, block, ecb, cbc, cbc_pad, algorithm in families:
    key = secret_key(s, key_type, value)
    iv = bytes(range(100, 100 + block))
    for mode, mechanism, pad in (("ECB", ecb, False), ("CBC", cbc, False), ("CBC_PAD", cbc_pad, True)):
        mech = (mechanism, None if mode == "ECB" else iv)
        # (The client's wrapper refuses empty data itself.)
        lengths = [5, block, 37, 77] if pad else [block, 4 * block]
        for n in lengths:
            data = message[:n]
            label = "%s %s %d bytes" % (name, mode, n)
            expected = openssl_cipher(algorithm, mode, value, iv, data, True, pad)
            low.init(True, mech, key)
            check(label + " C_Encrypt", low.one(True, data), (OK, expected))
            low.init(True, mech, key)
            check(label + " uneven C_EncryptUpdate", low.parts(True, data, uneven)[:2], (OK, expected))
            low.init(False, mech, key)
            check(label + " C_Decrypt", low.one(False, expected), (OK, data))
            low.init(False, mech, key)
            check(label + " uneven C_DecryptUpdate", low.parts(False, expected, uneven)[:2], (OK, data))

# Edge lengths.
aes = secret_key(s, CKM.CKK_AES, bytes(range(16)))
des = secret_key(s, CKM.CKK_DES, bytes.fromhex("133457799bbcdff1"))
iv16, iv8 = bytes(16), bytes(8)
low.init(True, (CKM.CKM_AES_CBC_PAD, iv16), aes)
rv, sixteen = low.one(True, message[:16])
check("AES-CBC-PAD 16 bytes encrypt to", (rv, len(sixteen)), (OK, 32))
low.init(False, (CKM.CKM_AES_CBC, iv16), aes)
check("  whose last block is all 10", low.one(False, sixteen)[1][16:], b"\x10" * 16)
low.init(True, (CKM.CKM_DES_CBC_PAD, iv8), des)
rv, together, lengths = low.parts(True, message[:10], [5, 5])
check("DES-CBC-PAD updates of 5 and 5, then the final", lengths, [0, 8, 8])
low.init(True, (CKM.CKM_DES_CBC_PAD, iv8), des)
check("  equal the single-part encryption", low.one(True, message[:10])[1], together)
low.init(False, (CKM.CKM_DES_CBC_PAD, iv8), des)
rv, back, lengths = low.parts(False, together, [16])
check("DES-CBC-PAD decryption of 16 in one update holds a block", (lengths, back), ([8, 2], message[:10]))
low.init(True, (CKM.CKM_DES_ECB, None), des)
check("DES-ECB C_Encrypt of 12 bytes", name_of(low.one(True, message[:12])[0]), "CKR_DATA_LEN_RANGE")
check("  ends the operation",
      name_of(low.one(True, message[:16])[0]), "CKR_OPERATION_NOT_INITIALIZED")
low.init(True, (CKM.CKM_AES_ECB, None), aes)
query = ckbytelist()
s.lib.C_Encrypt(s.session, ckbytelist(message[:32]), query)
check("C_Encrypt with a null output gives the length", len(query), 32)
check("  the call with that room succeeds", s.lib.C_Encrypt(s.session, ckbytelist(message[:32]), query), OK)
check("  and a third call finds no operation",
      name_of(s.lib.C_Encrypt(s.session, ckbytelist(message[:32]), query)), "CKR_OPERATION_NOT_INITIALIZED")
low.init(False, (CKM.CKM_AES_CBC_PAD, iv16), aes)
s.lib.C_DecryptUpdate(s.session, ckbytelist(sixteen[:7]), ckbytelist([0] * 16))
query = ckbytelist()
check("AES-CBC-PAD C_DecryptFinal query", (s.lib.C_DecryptFinal(s.session, query), len(query)), (OK, 16))
check("AES-CBC-PAD C_DecryptFinal on 7 bytes", name_of(low.call(s.lib.C_DecryptFinal)[0]), "CKR_DATA_LEN_RANGE")
low.init(False, (CKM.CKM_AES_CBC_PAD, iv16), aes)
garbled = bytearray(sixteen)
garbled[20] ^= 1
check("AES-CBC-PAD with a garbled pad block", name_of(low.one(False, bytes(garbled))[0]),
      "CKR_ENCRYPTED_DATA_LEN_RANGE")

# RC2: RFC 2268's ECB vectors (key, effective bits, plaintext, ciphertext),
# then CBC and CBC_PAD against OpenSSL at the bits it derives from the key.
rfc2268 = [
    ("0000000000000000", 63, "0000000000000000", "ebb773f993278eff"),
    ("ffffffffffffffff", 64, "ffffffffffffffff", "278b27e42e2f0d49"),
    ("3000000000000000", 64, "1000000000000001", "30649edf9be7d2c2"),
    ("88bca90e90875a", 64, "0000000000000000", "6ccf4308974c267f"),
    ("88bca90e90875a7f0f79c384627bafb2", 128, "0000000000000000", "2269552ab0f85ca6"),
    ("88bca90e90875a7f0f79c384627bafb216f80a6f85920584c42fceb0be255daf1e", 129, "0000000000000000",
     "5b78d3a43dfff1f1"),
]
for key_hex, bits, plain, cipher in rfc2268:
    key = secret_key(s, CKM.CKK_RC2, bytes.fromhex(key_hex))
    mech = (CKM.CKM_RC2_ECB, ulong(bits))
    low.init(True, mech, key)
    check("RC2-ECB %d bits, key %s" % (bits, key_hex[:16]), low.one(True, bytes.fromhex(plain))[1].hex(), cipher)
    low.init(False, mech, key)
    check("  decrypted", low.one(False, bytes.fromhex(cipher))[1].hex(), plain)
for key_hex, bits, cipher in (("88bca90e90875a7f0f79c384627bafb2", 128, "rc2-cbc"),
                              ("0123456789abcdef", 64, "rc2-64-cbc")):
    value, iv = bytes.fromhex(key_hex), bytes(range(8))
    key = secret_key(s, CKM.CKK_RC2, value)
    for mechanism, pad, n in ((CKM.CKM_RC2_CBC, False, 48), (CKM.CKM_RC2_CBC_PAD, True, 45)):
        data = message[:n]
        expected = openssl_command(cipher, value, iv, data, True, pad)
        mech = (mechanism, ulong(bits) + iv)
        label = "RC2 %s %d bits" % ("CBC_PAD" if pad else "CBC", bits)
        low.init(True, mech, key)
        check(label + " C_Encrypt", low.one(True, data)[1], expected)
        low.init(True, mech, key)
        check(label + " uneven parts", low.parts(True, data, uneven)[1], expected)
        low.init(False, mech, key)
        check(label + " uneven C_DecryptUpdate", low.parts(False, expected, uneven)[1], data)
rc2 = secret_key(s, CKM.CKK_RC2, bytes(8))
check("RC2-CBC with an 8-byte parameter",
      name_of(low.init(True, (CKM.CKM_RC2_CBC, ulong(64)), rc2)), "CKR_MECHANISM_PARAM_INVALID")
# The ECB parameter is a whole CK_ULONG: no bits hidden above its low half,
# no parameter of another size.
for label, parameter in (("2^32 + 64 effective bits", ulong(2 ** 32 + 64)), ("a 4-byte parameter", bytes([64, 0, 0, 0])),
                         ("a 16-byte parameter", ulong(64) + bytes(8))):
    check("RC2-ECB with " + label, name_of(low.init(True, (CKM.CKM_RC2_ECB, parameter), rc2)),
          "CKR_MECHANISM_PARAM_INVALID")

# RC4: the stream across calls, and a C_Decrypt whose first buffer is short.
rc4_value = bytes(range(1, 17))
rc4 = secret_key(s, CKM.CKK_RC4, rc4_value)
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    stream = Cipher(algorithms.ARC4(rc4_value), mode=None).encryptor().update(message)
low.init(True, (CKM.CKM_RC4, None), rc4)
check("RC4 C_Encrypt", low.one(True, message)[1], stream)
low.init(True, (CKM.CKM_RC4, None), rc4)
check("RC4 in uneven parts", low.parts(True, message, uneven)[1], stream)
low.init(False, (CKM.CKM_RC4, None), rc4)
short = ckbytelist([0] * 10)
check("RC4 C_Decrypt into 10 bytes", name_of(s.lib.C_Decrypt(s.session, ckbytelist(stream), short)),
      "CKR_BUFFER_TOO_SMALL")
room = ckbytelist([0] * len(stream))
check("  its retry", (s.lib.C_Decrypt(s.session, ckbytelist(stream), room), bytes(room)), (OK, message))

# SSF33 and SCB2 run on the token: both directions, CBC in uneven parts
# equal to one part, and CBC equal to ECB chained by hand.
def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


for name, key_type, value, ecb, cbc, cbc_pad in (
        ("SSF33", 0x80000021, bytes(range(16)), 0x80000024, 0x80000023, 0x80000025),
        ("SCB2", 0x80000028, bytes(range(32)), 0x8000002B, 0x8000002A, 0x8000002C)):
    key = secret_key(s, key_type, value)
    iv = bytes(range(50, 66))
    data = message[:64]
    low.init(True, (ecb, None), key)
    rv, by_ecb = low.one(True, data)
    low.init(False, (ecb, None), key)
    check(name + "-ECB both ways", (rv, low.one(False, by_ecb)[1]), (OK, data))
    chained, previous = b"", iv
    for i in range(0, 64, 16):
        low.init(True, (ecb, None), key)
        previous = low.one(True, xor(data[i:i + 16], previous))[1]
        chained += previous
    low.init(True, (cbc, iv), key)
    check(name + "-CBC is ECB chained", low.one(True, data)[1], chained)
    low.init(True, (cbc, iv), key)
    check(name + "-CBC in uneven parts", low.parts(True, data, uneven)[1], chained)
    low.init(False, (cbc, iv), key)
    check(name + "-CBC decrypted in uneven parts", low.parts(False, chained, uneven)[1], data)
    low.init(True, (cbc_pad, iv), key)
    rv, padded = low.one(True, message[:20])
    low.init(False, (cbc_pad, iv), key)
    check(name + "-CBC_PAD of 20 bytes", (len(padded), low.one(False, padded)[1]), (32, message[:20]))

# Operation errors.
des3 = secret_key(s, CKM.CKK_DES3, bytes(range(24)))
check("a 3DES key with a DES mechanism", name_of(low.init(True, (CKM.CKM_DES_ECB, None), des3)),
      "CKR_KEY_TYPE_INCONSISTENT")
check("a DES feedback mechanism", name_of(low.init(True, (CKM.CKM_DES_OFB64, iv8), des)), "CKR_MECHANISM_INVALID")
check("an AES key with a DES mechanism", name_of(low.init(True, (CKM.CKM_DES_ECB, None), aes)),
      "CKR_KEY_TYPE_INCONSISTENT")
check("an SM2 encryption", name_of(low.init(True, (CKM.CKM_SM2_CRYPT if hasattr(CKM, "CKM_SM2_CRYPT")
                                                   else 0x10001, None), aes)), "CKR_KEY_TYPE_INCONSISTENT")
data_object = s.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA), (PyKCS11.CKA_TOKEN, False)])
check("a data object as the key", name_of(low.init(True, (CKM.CKM_AES_ECB, None), data_object)),
      "CKR_KEY_HANDLE_INVALID")
unknown = PyKCS11.LowLevel.CK_OBJECT_HANDLE()
unknown.assign(0x7FFFFFF0)
check("an unknown handle", name_of(low.init(True, (CKM.CKM_AES_ECB, None), unknown)),
      "CKR_OBJECT_HANDLE_INVALID")
check("C_EncryptUpdate without a set-up",
      name_of(s.lib.C_EncryptUpdate(s.session, ckbytelist(message[:16]), ckbytelist())),
      "CKR_OPERATION_NOT_INITIALIZED")
low.init(True, (CKM.CKM_AES_CBC, iv16), aes)
check("a length query of an update", low.call(s.lib.C_EncryptUpdate, ckbytelist(message[:40]))[0], OK)
rv, tail = low.call(s.lib.C_EncryptFinal)
check("  the final with 8 bytes carried", name_of(rv), "CKR_DATA_LEN_RANGE")

# The login-state rules: a session key in a public session may start a
# decryption but not run it; a security officer may encrypt but not decrypt.
public_key = secret_key(s, CKM.CKK_AES, bytes(range(16)), private=False)
token_key = secret_key(s, CKM.CKK_AES, bytes(range(16)), private=False, token=True)
s.logout()
check("public session: C_DecryptInit with a session key",
      name_of(low.init(False, (CKM.CKM_AES_ECB, None), public_key)), "CKR_OK")
check("public session: C_Decrypt", name_of(low.one(False, message[:16])[0]), "CKR_USER_NOT_LOGGED_IN")
check("public session: C_DecryptInit with a token key",
      name_of(low.init(False, (CKM.CKM_AES_ECB, None), token_key)), "CKR_USER_NOT_LOGGED_IN")
check("public session: C_EncryptInit and C_Encrypt with a session key",
      (name_of(low.init(True, (CKM.CKM_AES_ECB, None), public_key)), name_of(low.one(True, message[:16])[0])),
      ("CKR_OK", "CKR_OK"))
s.login(so_pin, PyKCS11.CKU_SO)
check("SO session: C_DecryptInit", name_of(low.init(False, (CKM.CKM_AES_ECB, None), public_key)),
      "CKR_USER_TYPE_INVALID")
check("SO session: C_Decrypt", name_of(low.one(False, message[:16])[0]), "CKR_USER_TYPE_INVALID")
check("SO session: C_EncryptInit", name_of(low.init(True, (CKM.CKM_AES_ECB, None), public_key)), "CKR_OK")
s.logout()
s.login(user_pin)
s.destroyObject(token_key)

finish()
