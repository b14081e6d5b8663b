#!/usr/bin/python3
"""C_WrapKey on a personalised emulated token: one table of the cases that
are refused before anything is encrypted, and the wraps that OpenSSL's
RSA decryption opens to the key's value. Exits 1 when a case gives
another result.
    wrap_key.py MODULE USER_PIN"""
import sys

import PyKCS11
from cryptography.hazmat.primitives.asymmetric import padding, rsa

module, user_pin = sys.argv[1:3]
lib = PyKCS11.PyKCS11Lib()
lib.load(module)
slot = lib.getSlotList(tokenPresent=True)[0]
session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
session.login(user_pin)
failures = 0
openssl_key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
numbers = openssl_key.public_key().public_numbers()


def check(name, got, want):
    global failures
    ok = got == want
    failures += not ok
    print("%-48s %-28s%s" % (name, got, "" if ok else "   (want %s)" % (want,)), flush=True)


def b(value):
    return value.to_bytes((value.bit_length() + 7) // 8, "big")


def wrapper(extra=()):
    return session.createObject([
        (PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_RSA),
        (PyKCS11.CKA_TOKEN, False), (PyKCS11.CKA_MODULUS, b(numbers.n)),
        (PyKCS11.CKA_PUBLIC_EXPONENT, b(numbers.e))] + list(extra))


def secret(extra=()):
    return session.generateKey([(PyKCS11.CKA_VALUE_LEN, 16), (PyKCS11.CKA_EXTRACTABLE, True),
                                (PyKCS11.CKA_SENSITIVE, False), (PyKCS11.CKA_PRIVATE, False)] + list(extra),
                               PyKCS11.Mechanism(PyKCS11.CKM_AES_KEY_GEN, None))


def wrap(wrapping, key, mechanism=PyKCS11.CKM_RSA_PKCS):
    try:
        return "CKR_OK", bytes(session.wrapKey(wrapping, key, PyKCS11.Mechanism(mechanism, None)))
    except PyKCS11.PyKCS11Error as e:
        return PyKCS11.CKR[e.value], None


plain = wrapper()
key = secret([(PyKCS11.CKA_ID, b"\x01\x02")])

template_01_02 = [(PyKCS11.CKA_WRAP_TEMPLATE, [(PyKCS11.CKA_ID, b"\x01\x02")])]
cases = [
    ("a DES3 mechanism", lambda: wrap(plain, key, PyKCS11.CKM_DES3_ECB)[0], "CKR_MECHANISM_INVALID"),
    ("a wrapping key with CKA_WRAP false", lambda: wrap(wrapper([(PyKCS11.CKA_WRAP, False)]), key)[0],
     "CKR_KEY_FUNCTION_NOT_PERMITTED"),
    ("a key that is not extractable", lambda: wrap(plain, secret([(PyKCS11.CKA_EXTRACTABLE, False)]))[0],
     "CKR_KEY_NOT_WRAPPABLE"),
    ("a trusted-wrap key under an untrusted wrapper",
     lambda: wrap(wrapper([(PyKCS11.CKA_TRUSTED, False)]), secret([(PyKCS11.CKA_WRAP_WITH_TRUSTED, True)]))[0],
     "CKR_OBJECT_HANDLE_INVALID"),
    ("a template CKA_ID 01 02 and the key's 01 02 03",
     lambda: wrap(wrapper(template_01_02), secret([(PyKCS11.CKA_ID, b"\x01\x02\x03")]))[0],
     "CKR_OBJECT_HANDLE_INVALID"),
    ("a template CKA_ID 01 02 and the key's 01 03",
     lambda: wrap(wrapper(template_01_02), secret([(PyKCS11.CKA_ID, b"\x01\x03")]))[0],
     "CKR_OBJECT_HANDLE_INVALID"),
    ("a sensitive value", lambda: wrap(plain, secret([(PyKCS11.CKA_SENSITIVE, True)]))[0],
     "CKR_ATTRIBUTE_SENSITIVE"),
    ("a data object with the key's flags",
     lambda: wrap(plain, session.createObject([
         (PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA), (PyKCS11.CKA_VALUE, b"x" * 16), (PyKCS11.CKA_EXTRACTABLE, True),
         (PyKCS11.CKA_WRAP_WITH_TRUSTED, False)]))[0], "CKR_ARGUMENTS_BAD"),
]
for name, run, want in cases:
    check(name, run(), want)


def value_of(handle):
    return bytes(session.getAttributeValue(handle, [PyKCS11.CKA_VALUE])[0])


def unwrapped(wrapped):
    return openssl_key.decrypt(wrapped, padding.PKCS1v15())


# Good wraps: the wrapped block is one modulus long and opens to the value.
trusted = wrapper([(PyKCS11.CKA_TRUSTED, True)])
goods = [
    ("RSA-PKCS", plain, key, PyKCS11.CKM_RSA_PKCS),
    ("a trusted-wrap key under a trusted wrapper", trusted, secret([(PyKCS11.CKA_WRAP_WITH_TRUSTED, True)]),
     PyKCS11.CKM_RSA_PKCS),
    ("a template CKA_ID 01 02 and the key's 01 02", wrapper(template_01_02), key, PyKCS11.CKM_RSA_PKCS),
]
for name, wrapping, wrapped_key, mechanism in goods:
    rv, wrapped = wrap(wrapping, wrapped_key, mechanism)
    check("wrap: " + name, (rv, wrapped is not None and len(wrapped) == 128 and unwrapped(wrapped) == value_of(wrapped_key)),
          ("CKR_OK", True))

# A private secret key stays in the cache after the logout; its value
# must not leave without a login.
hidden = secret([(PyKCS11.CKA_PRIVATE, True)])
session.logout()
check("a private secret key after C_Logout", wrap(plain, hidden)[0], "CKR_USER_NOT_LOGGED_IN")
ro = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION)
check("a read-only session", PyKCS11.CKR[ro.lib.C_WrapKey(ro.session, PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS, None).to_native(),
                                                         plain, key, PyKCS11.ckbytelist())], "CKR_SESSION_READ_ONLY")
sys.exit(1 if failures else 0)
