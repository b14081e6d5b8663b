#!/usr/bin/python3
"""Every mechanism a token lists runs: for each one in C_GetMechanismList, by
its flags, a digest against hashlib, an encryption and decryption round trip
with a key of its kind, a signature that verifies, or a generated key. A
listed mechanism this client has no round trip for fails as well. Prints each
case and exits 1 when one gives another result than it should.
    listed_mechanisms.py MODULE USER_PIN"""
import hashlib
import sys

import PyKCS11

# The shared helpers beside this script; no byte code in the source tree.
sys.dont_write_bytecode = True
from checks import check, finish  # noqa: E402

module, user_pin = sys.argv[1:3]
lib = PyKCS11.PyKCS11Lib()
lib.load(module)
RW = PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION
M = PyKCS11
DATA = bytes((7 * i + 3) & 0xFF for i in range(32))


def ulong(n):
    return n.to_bytes(8, sys.byteorder)


IV8, IV16 = bytes(range(8)), bytes(range(16))
# Symmetric ciphers: mechanism -> (key type, key length, parameter).
CIPHERS = {
    M.CKM_RC2_ECB: (M.CKK_RC2, 16, ulong(128)),
    M.CKM_RC2_CBC: (M.CKK_RC2, 16, ulong(128) + IV8),
    M.CKM_RC2_CBC_PAD: (M.CKK_RC2, 16, ulong(128) + IV8),
    M.CKM_RC4: (M.CKK_RC4, 16, None),
    M.CKM_DES_ECB: (M.CKK_DES, 8, None),
    M.CKM_DES_CBC: (M.CKK_DES, 8, IV8),
    M.CKM_DES_CBC_PAD: (M.CKK_DES, 8, IV8),
    M.CKM_DES3_ECB: (M.CKK_DES3, 24, None),
    M.CKM_DES3_CBC: (M.CKK_DES3, 24, IV8),
    M.CKM_DES3_CBC_PAD: (M.CKK_DES3, 24, IV8),
    M.CKM_AES_ECB: (M.CKK_AES, 16, None),
    M.CKM_AES_CBC: (M.CKK_AES, 16, IV16),
    M.CKM_AES_CBC_PAD: (M.CKK_AES, 16, IV16),
    0x80000024: (0x80000021, 16, None),  # SSF33 ECB
    0x80000023: (0x80000021, 16, IV16),  # SSF33 CBC
    0x80000025: (0x80000021, 16, IV16),  # SSF33 CBC_PAD
    0x8000002B: (0x80000028, 32, None),  # SCB2 ECB
    0x8000002A: (0x80000028, 32, IV16),  # SCB2 CBC
    0x8000002C: (0x80000028, 32, IV16),  # SCB2 CBC_PAD
}
DIGESTS = {M.CKM_MD2: None, M.CKM_MD5: "md5", M.CKM_SHA_1: "sha1", M.CKM_SHA224: "sha224",
           M.CKM_SHA256: "sha256", M.CKM_SHA384: "sha384", M.CKM_SHA512: "sha512"}
RSA_SIGNING = {M.CKM_MD2_RSA_PKCS, M.CKM_MD5_RSA_PKCS, M.CKM_SHA1_RSA_PKCS, M.CKM_SHA224_RSA_PKCS,
               M.CKM_SHA256_RSA_PKCS, M.CKM_SHA384_RSA_PKCS, M.CKM_SHA512_RSA_PKCS}
KEY_GENERATION = {M.CKM_RC2_KEY_GEN, M.CKM_RC4_KEY_GEN, M.CKM_DES_KEY_GEN, M.CKM_DES3_KEY_GEN,
                  M.CKM_GENERIC_SECRET_KEY_GEN, M.CKM_AES_KEY_GEN, 0x80000021, 0x80000029}


def code(call):
    try:
        return "CKR_OK", call()
    except PyKCS11.PyKCS11Error as e:
        return PyKCS11.CKR.get(e.value, hex(e.value)), None


def cipher_round_trip(s, mechanism):
    key_type, length, parameter = CIPHERS[mechanism]
    key = s.createObject([(M.CKA_CLASS, M.CKO_SECRET_KEY), (M.CKA_KEY_TYPE, key_type),
                          (M.CKA_VALUE, bytes(range(1, length + 1))), (M.CKA_TOKEN, False),
                          (M.CKA_ENCRYPT, True), (M.CKA_DECRYPT, True)])
    m = PyKCS11.Mechanism(mechanism, parameter)
    rv, sealed = code(lambda: bytes(s.encrypt(key, DATA, m)))
    if rv != "CKR_OK":
        return rv
    rv, opened = code(lambda: bytes(s.decrypt(key, sealed, PyKCS11.Mechanism(mechanism, parameter))))
    if rv != "CKR_OK":
        return rv
    return "round trip" if opened == DATA and sealed != DATA else "wrong plaintext"


def rsa_pair(s):
    return s.generateKeyPair([(M.CKA_TOKEN, True), (M.CKA_MODULUS_BITS, 1024)], [(M.CKA_TOKEN, True)],
                             PyKCS11.Mechanism(M.CKM_RSA_PKCS_KEY_PAIR_GEN, None))


def rsa_round_trips(s, pair, mechanism, flags):
    public, private = pair
    m = PyKCS11.Mechanism(mechanism, None)
    raw = mechanism == M.CKM_RSA_X_509
    data = b"\x00" + DATA * 4 if raw else DATA
    data = data[:128] if raw else data
    results = []
    if flags & M.CKF_SIGN:
        rv, signature = code(lambda: bytes(s.sign(private, data, m)))
        if rv == "CKR_OK":
            rv, good = code(lambda: s.verify(public, data, signature, PyKCS11.Mechanism(mechanism, None)))
            rv = "signed" if rv == "CKR_OK" and good else "signature refused: %s" % rv
        results.append(rv)
    if flags & M.CKF_ENCRYPT:
        rv, sealed = code(lambda: bytes(s.encrypt(public, data, m)))
        if rv == "CKR_OK":
            rv, opened = code(lambda: bytes(s.decrypt(private, sealed, PyKCS11.Mechanism(mechanism, None))))
            if rv == "CKR_OK":
                rv = "round trip" if opened.lstrip(b"\x00") == data.lstrip(b"\x00") else "wrong plaintext"
        results.append(rv)
    return results


def run(s, mechanism, flags, pair):
    """What the mechanism gave, as a list of outcomes that should all be good."""
    if mechanism in DIGESTS:
        rv, digest = code(lambda: bytes(s.digest(DATA, PyKCS11.Mechanism(mechanism, None))))
        name = DIGESTS[mechanism]
        want = hashlib.new(name, DATA).digest() if name else None
        return [rv if rv != "CKR_OK" else ("digest" if (digest == want if want else len(digest) == 16)
                                           else "wrong digest")]
    if mechanism in CIPHERS:
        return [cipher_round_trip(s, mechanism)]
    if mechanism in KEY_GENERATION:
        rv, _ = code(lambda: s.generateKey([(M.CKA_TOKEN, False)], PyKCS11.Mechanism(mechanism, None)))
        return ["generated" if rv == "CKR_OK" else rv]
    if mechanism == M.CKM_RSA_PKCS_KEY_PAIR_GEN:
        return ["generated" if pair else "no pair"]
    if mechanism in RSA_SIGNING or mechanism in (M.CKM_RSA_PKCS, M.CKM_RSA_X_509):
        return rsa_round_trips(s, pair, mechanism, flags) if pair else ["no pair"]
    return ["listed, but no round trip is known"]


GOOD = {"digest", "round trip", "generated", "signed"}
slots = lib.getSlotList(tokenPresent=True)
check("tokens present", len(slots) > 0, True)
for slot in slots:
    s = lib.openSession(slot, RW)
    s.login(user_pin)
    listed = lib.getMechanismList(slot)
    check("slot %d lists mechanisms" % slot, len(listed) > 0, True)
    rv, pair = code(lambda: rsa_pair(s))
    for name in listed:
        mechanism = PyKCS11.CKM[name] if isinstance(name, str) else name
        flags = lib.getMechanismInfo(slot, name).flags
        for outcome in run(s, mechanism, flags, pair):
            check("slot %d %s: %s" % (slot, PyKCS11.CKM.get(mechanism, hex(mechanism)), outcome), outcome in GOOD,
                  True)
    if pair:
        for key in pair:
            s.destroyObject(key)
    s.logout()
    s.closeSession()

finish()
