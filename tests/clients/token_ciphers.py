#!/usr/bin/python3
"""SSF33 and SCB2 through their key objects on every token present: ECB and
CBC of 16, 4064 and 8128 bytes both ways, checked against OpenSSL's AES
(python3-cryptography), which the emulated cards play in their place
(AES-128 for SSF33, AES-256 for SCB2). With "absent" the tokens' ciphers are
switched off and both mechanisms must be refused. TOKENS is how many tokens
the run plugged. Prints each case and exits 1 when one gives another result
than it should.
    token_ciphers.py MODULE USER_PIN TOKENS [absent]"""
import sys
import warnings

import PyKCS11

# The shared helpers beside this script; no byte code in the source tree.
sys.dont_write_bytecode = True
from checks import check, finish  # noqa: E402

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

module, user_pin, tokens = sys.argv[1:4]
absent = sys.argv[4:] == ["absent"]
lib = PyKCS11.PyKCS11Lib()
lib.load(module)
RW = PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION

# (name, key type, key, ECB, CBC)
CIPHERS = (("SSF33", 0x80000021, bytes(range(16)), 0x80000024, 0x80000023),
           ("SCB2", 0x80000028, bytes(range(32)), 0x8000002B, 0x8000002A))


def aes(key, iv, data, encrypt):
    mode = modes.CBC(iv) if iv else modes.ECB()
    c = Cipher(algorithms.AES(key), mode)
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


def run(session, encrypt, key, mechanism, iv, data):
    try:
        m = PyKCS11.Mechanism(mechanism, iv)
        out = session.encrypt(key, data, m) if encrypt else session.decrypt(key, data, m)
        return "CKR_OK", bytes(out)
    except PyKCS11.PyKCS11Error as e:
        return PyKCS11.CKR.get(e.value, hex(e.value)), None


slots = lib.getSlotList(tokenPresent=True)
check("slots with a token", len(slots), int(tokens))
for slot in slots:
    s = lib.openSession(slot, RW)
    s.login(user_pin)
    for name, key_type, value, ecb, cbc in CIPHERS:
        template = [
            (PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY), (PyKCS11.CKA_KEY_TYPE, key_type),
            (PyKCS11.CKA_VALUE, value), (PyKCS11.CKA_TOKEN, False), (PyKCS11.CKA_PRIVATE, True),
            (PyKCS11.CKA_ENCRYPT, True), (PyKCS11.CKA_DECRYPT, True)]
        iv = bytes(range(100, 116))
        if absent:
            # A card without the cipher takes no key of it.
            try:
                s.createObject(template)
                created = "CKR_OK"
            except PyKCS11.PyKCS11Error as e:
                created = PyKCS11.CKR.get(e.value, hex(e.value))
            check("slot %d %s key without the cipher" % (slot, name), created, "CKR_DEVICE_ERROR")
            continue
        key = s.createObject(template)
        for length in (16, 4064, 8128):
            data = bytes((5 * i + length) & 0xFF for i in range(length))
            for mode, mechanism, mode_iv in (("ECB", ecb, None), ("CBC", cbc, iv)):
                want = aes(value, mode_iv, data, True)
                label = "slot %d %s-%s %d bytes" % (slot, name, mode, length)
                got = run(s, True, key, mechanism, mode_iv, data)
                check(label + " encrypted as AES", got, ("CKR_OK", want))
                check(label + " decrypted", run(s, False, key, mechanism, mode_iv, want), ("CKR_OK", data))
    s.logout()
    s.closeSession()

finish()
