"""C_UnwrapKey on an emulated personalised first-model token, logged in, in
a read-write session, with envelopes that OpenSSL made (envelopes.py).
Prints "ALL CHECKS PASSED" at the end.

    unwrap_clients.py EMULATOR MODULE USER_PIN rsa|sm2|raw|malformed|faults
"""
import os
import subprocess
import sys

import PyKCS11

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import envelopes  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import padding  # noqa: E402

EMULATOR, MODULE, USER_PIN, CASE = sys.argv[1:5]
LOCATION = "0000001a"
CKK_SM2 = 0x10001
CKM_SM2_CRYPT = 0x10001
CKM_SM2_SM3_SIGN_VERIFY = 0x10004
CKA_SM2_CURVE_NAME = 0x10001
T, F = PyKCS11.CK_TRUE, PyKCS11.CK_FALSE
failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


def emulator(*args):
    return subprocess.run([EMULATOR, *args], capture_output=True, check=True).stdout.decode()


def rv_name(rv):
    return PyKCS11.CKR.get(rv, hex(rv))


def result_of(call, *args):
    try:
        return "CKR_OK", call(*args)
    except PyKCS11.PyKCS11Error as error:
        return rv_name(error.value), None


class Token:
    def __init__(self):
        self.lib = PyKCS11.PyKCS11Lib()
        self.lib.load(MODULE)
        self.slot = self.lib.getSlotList(tokenPresent=True)[0]
        self.session = self.lib.openSession(self.slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
        self.session.login(USER_PIN)
        # Searches go through a session of their own: a failed import may
        # leave the importing session's decryption in progress.
        self.lister = self.lib.openSession(self.slot, PyKCS11.CKF_SERIAL_SESSION)

    def attr(self, handle, kind):
        return bytes(self.session.getAttributeValue(handle, [kind], allAsBinary=True)[0])

    def handles(self, template=()):
        return sorted(h.value() for h in self.lister.findObjects(list(template)))

    def unwrap(self, key, data, template, mechanism):
        return result_of(self.session.unwrapKey, key, data, template, PyKCS11.Mechanism(mechanism, None))

    def create(self, template):
        return self.session.createObject(template)

    def rsa_unwrapping_key(self, key_id):
        """A 1024-bit token pair that OpenSSL made; its public part (n, e) as
        read from the public object."""
        numbers = envelopes.rsa_numbers(envelopes.new_rsa_key(1024))
        raw = [x.to_bytes((x.bit_length() + 7) // 8, "big") for x in numbers]
        private = self.create([
            (PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_RSA),
            (PyKCS11.CKA_TOKEN, T), (PyKCS11.CKA_PRIVATE, T), (PyKCS11.CKA_DECRYPT, T), (PyKCS11.CKA_ID, key_id),
            (PyKCS11.CKA_MODULUS, raw[1]), (PyKCS11.CKA_PUBLIC_EXPONENT, raw[2]),
            (PyKCS11.CKA_PRIVATE_EXPONENT, raw[3]), (PyKCS11.CKA_PRIME_1, raw[4]), (PyKCS11.CKA_PRIME_2, raw[5]),
            (PyKCS11.CKA_EXPONENT_1, raw[6]), (PyKCS11.CKA_EXPONENT_2, raw[7]), (PyKCS11.CKA_COEFFICIENT, raw[8])])
        public = self.create([
            (PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_RSA),
            (PyKCS11.CKA_TOKEN, T), (PyKCS11.CKA_ENCRYPT, T), (PyKCS11.CKA_ID, key_id),
            (PyKCS11.CKA_MODULUS, raw[1]), (PyKCS11.CKA_PUBLIC_EXPONENT, raw[2])])
        n = int.from_bytes(self.attr(public, PyKCS11.CKA_MODULUS), "big")
        e = int.from_bytes(self.attr(public, PyKCS11.CKA_PUBLIC_EXPONENT), "big")
        return private, n, e

    def sm2_unwrapping_pair(self, key_id):
        """A token SM2 pair that OpenSSL made; its point (X, Y) as read from
        the public object."""
        key = envelopes.Sm2Key()
        point = b"\x04" + key.x + key.y
        private = self.create([
            (PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_KEY_TYPE, CKK_SM2), (PyKCS11.CKA_TOKEN, T),
            (PyKCS11.CKA_PRIVATE, T), (PyKCS11.CKA_DECRYPT, T), (PyKCS11.CKA_ID, key_id),
            (PyKCS11.CKA_MODULUS, point), (PyKCS11.CKA_PRIVATE_EXPONENT, key.d)])
        public = self.create([
            (PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY), (PyKCS11.CKA_KEY_TYPE, CKK_SM2), (PyKCS11.CKA_TOKEN, T),
            (PyKCS11.CKA_ENCRYPT, T), (PyKCS11.CKA_ID, key_id), (PyKCS11.CKA_MODULUS, point)])
        point = self.attr(public, PyKCS11.CKA_MODULUS)
        return private, public, point[-64:-32], point[-32:]


def crt_loads():
    """P1 of the 00 46 key loads in the card's log since the last clear."""
    loads = []
    for line in emulator("log", LOCATION).splitlines():
        fields = line.split()
        if len(fields) > 3 and fields[0] == "00" and fields[1] == "46":
            loads.append(fields[2])
    return loads


# --- the RSA envelope ---

def rsa_case(token):
    s = token.session
    unwrap_key, n, e = token.rsa_unwrapping_key(b"rsa-unwrap")
    carried = envelopes.new_rsa_key(2048)
    data = envelopes.rsa_envelope(n, e, envelopes.rsa_private_der(envelopes.rsa_numbers(carried)))
    before = token.handles()
    emulator("log", LOCATION, "clear")
    rv, key = token.unwrap(unwrap_key, data, [(PyKCS11.CKA_LABEL, "Imported pair"), (PyKCS11.CKA_ID, b"auth-1")],
                           PyKCS11.CKM_RSA_PKCS)
    check(rv == "CKR_OK", "the RSA envelope imports (%s)" % rv)
    if key is None:
        return
    loads = crt_loads()
    # The public key object then writes the same public part once more.
    check(loads[:7] == ["01", "02", "03", "04", "05", "0B", "0D"] and set(loads[7:]) <= {"0B", "0D"},
          "the card's log shows the five CRT loads and then the public part (%s)" % loads)
    # Read on the returned handle before any search turns the zero into 01.
    check(token.attr(key, PyKCS11.CKA_ID) == b"auth-1\x00", "the private key's ID is the caller's plus one zero")
    new = [h for h in token.handles() if h not in before]
    check(len(new) == 2 and key.value() in new, "exactly two objects are made, the private key returned")
    public = [h for h in new if h != key.value()][0] if len(new) == 2 else None
    flags = lambda h, kinds: [token.attr(h, k) for k in kinds]  # noqa: E731
    check(flags(key, [PyKCS11.CKA_CLASS, PyKCS11.CKA_TOKEN, PyKCS11.CKA_DECRYPT, PyKCS11.CKA_SIGN,
                      PyKCS11.CKA_SIGN_RECOVER])
          == [PyKCS11.CKO_PRIVATE_KEY.to_bytes(8, sys.byteorder), b"\x01", b"\x01", b"\x00", b"\x00"],
          "the private key is a token key that decrypts and does not sign")
    if public is not None:
        handle = s.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY), (PyKCS11.CKA_LABEL, "Imported pair")])
        check([h.value() for h in handle] == [public], "the public key carries the caller's label")
        check(flags(handle[0], [PyKCS11.CKA_TOKEN, PyKCS11.CKA_ENCRYPT, PyKCS11.CKA_VERIFY])
              == [b"\x01", b"\x01", b"\x00"], "the public key encrypts and does not verify")
        public = handle[0]
    check(token.attr(key, PyKCS11.CKA_LABEL) == b"Imported pair", "the private key carries the caller's label")
    check(token.attr(key, PyKCS11.CKA_PUBLIC_EXPONENT) == b"\x00\x01\x00\x01", "the public exponent reads 00 01 00 01")

    message = os.urandom(40)
    block = carried.public_key().encrypt(message, padding.PKCS1v15())
    rv, plain = result_of(s.decrypt, key, block, PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS, None))
    check(rv == "CKR_OK" and bytes(plain) == message, "the imported key decrypts what OpenSSL encrypted (%s)" % rv)
    if public is not None:
        rv, encrypted = result_of(s.encrypt, public, message, PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS, None))
        check(rv == "CKR_OK" and carried.decrypt(bytes(encrypted), padding.PKCS1v15()) == message,
              "OpenSSL decrypts what the imported public key encrypted (%s)" % rv)


# --- the SM2 envelope ---

SM2_TEMPLATE = [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_KEY_TYPE, CKK_SM2),
                (PyKCS11.CKA_TOKEN, T), (PyKCS11.CKA_PRIVATE, T), (PyKCS11.CKA_SIGN, T),
                (PyKCS11.CKA_LABEL, "Imported SM2"), (PyKCS11.CKA_ID, b"sm2-new")]


def sm2_case(token):
    s = token.session
    for n, order in enumerate(("c1c2c3", "c1c3c2")):
        key_id = b"sm2-unwrap-%d" % n
        private, public, x, y = token.sm2_unwrapping_pair(key_id)
        # A partner object of the pair: it shares the pair's ID.
        partner = s.generateKey([(PyKCS11.CKA_TOKEN, T), (PyKCS11.CKA_ID, key_id), (PyKCS11.CKA_VALUE_LEN, 16)],
                                PyKCS11.Mechanism(PyKCS11.CKM_GENERIC_SECRET_KEY_GEN, None))
        pair = sorted([private.value(), public.value(), partner.value()])
        carried = envelopes.Sm2Key()
        data = envelopes.sm2_envelope(x, y, carried, order)

        # A template mistake leaves the pair that opens the envelope.
        # Each imported pair has an ID of its own, which pairs its halves.
        template = SM2_TEMPLATE[:-1] + [(PyKCS11.CKA_ID, b"sm2-new-%d" % n)]
        for name, wrong in (("no class", template[1:]),
                            ("a public key class", [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY)] + template[1:])):
            rv, _ = token.unwrap(private, data, wrong, CKM_SM2_CRYPT)
            check(rv == "CKR_TEMPLATE_INCOMPLETE", "%s, template with %s: %s" % (order, name, rv))
            check(token.handles([(PyKCS11.CKA_ID, key_id)]) == pair,
                  "%s, template with %s: the unwrapping pair is still there" % (order, name))

        rv, key = token.unwrap(private, data, template, CKM_SM2_CRYPT)
        check(rv == "CKR_OK", "the SM2 envelope in the order %s imports (%s)" % (order, rv))
        if key is None:
            continue
        check(token.handles([(PyKCS11.CKA_ID, key_id)]) == [],
              "%s: the unwrapping pair and its partner are gone" % order)
        new_public = s.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY),
                                    (PyKCS11.CKA_MODULUS, b"\x04" + carried.x + carried.y)])
        check(len(new_public) == 1, "%s: one public key carries the point" % order)
        if new_public:
            check(token.attr(new_public[0], CKA_SM2_CURVE_NAME) == bytes(100),
                  "%s: the public key's curve name is 100 zero bytes" % order)
            check(token.attr(new_public[0], PyKCS11.CKA_LABEL) == b"Imported SM2",
                  "%s: the public key carries the caller's label" % order)
        message = b"transfer 100.00 to account 12345"
        rv, signature = result_of(s.sign, key, message, PyKCS11.Mechanism(CKM_SM2_SM3_SIGN_VERIFY, None))
        check(rv == "CKR_OK" and carried.verify(message, bytes(signature)),
              "%s: OpenSSL verifies the imported key's signature (%s)" % (order, rv))


# --- the raw form ---

def raw_case(token):
    unwrap_key, n, e = token.rsa_unwrapping_key(b"raw-unwrap")
    value = b"\x01" + os.urandom(31)
    data = envelopes.raw_block(n, e, value)
    template = [(PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_GENERIC_SECRET),
                (PyKCS11.CKA_TOKEN, T), (PyKCS11.CKA_PRIVATE, T), (PyKCS11.CKA_SENSITIVE, F),
                (PyKCS11.CKA_EXTRACTABLE, T), (PyKCS11.CKA_LABEL, "Imported secret")]
    rv, key = token.unwrap(unwrap_key, data, template, PyKCS11.CKM_RSA_X_509)
    check(rv == "CKR_OK", "the raw block imports as a generic secret (%s)" % rv)
    if key is not None:
        got = token.attr(key, PyKCS11.CKA_VALUE)
        check(got == value.rjust(128, b"\x00"), "its value is the decrypted block (%s)" % got.hex())
    # A session key made by the import ends with the session that made it.
    other = token.lib.openSession(token.slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
    session_template = [(PyKCS11.CKA_TOKEN, F) if kind == PyKCS11.CKA_TOKEN else (kind, value)
                        for kind, value in template]
    rv, session_key = result_of(other.unwrapKey, unwrap_key, data, session_template,
                                PyKCS11.Mechanism(PyKCS11.CKM_RSA_X_509, None))
    check(rv == "CKR_OK", "the raw block imports as a session key: %s" % rv)
    other.closeSession()
    if session_key is not None:
        rv, _ = result_of(token.session.getAttributeValue, session_key, [PyKCS11.CKA_VALUE_LEN])
        check(rv == "CKR_OBJECT_HANDLE_INVALID", "and that key is gone with its session: %s" % rv)

    before = token.handles()
    data_template = [(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA), (PyKCS11.CKA_TOKEN, T)]
    rv, _ = token.unwrap(unwrap_key, data, data_template, PyKCS11.CKM_RSA_X_509)
    check(rv == "CKR_TEMPLATE_INCOMPLETE", "a data-object template is refused (%s)" % rv)
    check(token.handles() == before, "and nothing is made")


# --- malformed envelopes ---

def malformed_case(token):
    unwrap_key, n, e = token.rsa_unwrapping_key(b"bad-unwrap")
    numbers = envelopes.rsa_numbers(envelopes.new_rsa_key(2048))
    good_der = envelopes.rsa_private_der(numbers)
    past_end = bytearray(good_der)
    past_end[2:4] = (len(good_der) - 4 + 8).to_bytes(2, "big")
    short_key = envelopes.rsa_private_der(envelopes.rsa_numbers(envelopes.new_rsa_key(1024)))
    wide_exponent = envelopes.rsa_private_der(envelopes.with_exponent(numbers, 2 ** 32 + 15))
    session_key = os.urandom(24)
    pub = envelopes.public_key(n, e)
    # Element 4 for another key, below this modulus: its padding fails.
    stranger = envelopes.new_rsa_key(1024).public_key()
    foreign = stranger.encrypt(session_key, padding.PKCS1v15())
    while int.from_bytes(foreign, "big") >= n:
        foreign = stranger.encrypt(session_key, padding.PKCS1v15())

    def rsa(**kw):
        return envelopes.rsa_envelope(n, e, kw.pop("der", good_der), **kw)

    def sealed(blob):
        return dict(session_key=session_key, content=envelopes.des3_ecb(session_key, envelopes.pad8(blob)))

    sm2_private, _, x, y = token.sm2_unwrapping_pair(b"bad-sm2")
    sm2 = envelopes.sm2_envelope(x, y, envelopes.Sm2Key())
    label = lambda size: [(PyKCS11.CKA_LABEL, "l" * size)]  # noqa: E731
    rows = [
        ("element 4 of 127 bytes", rsa(encrypted_key=os.urandom(127)), [], "CKR_TEMPLATE_INCOMPLETE"),
        ("element 4 of 129 bytes", rsa(encrypted_key=os.urandom(129)), [], "CKR_TEMPLATE_INCOMPLETE"),
        ("a sixth element", rsa(extra=envelopes.tlv(0x04, b"x")), [], "CKR_TEMPLATE_INCOMPLETE"),
        ("element 5 of 8n + 3 bytes", rsa(content=os.urandom(8 * 150 + 3)), [], "CKR_TEMPLATE_INCOMPLETE"),
        ("a session key of 16 bytes",
         rsa(encrypted_key=pub.encrypt(session_key[:16], padding.PKCS1v15()), content=os.urandom(1200)), [],
         "CKR_TEMPLATE_INCOMPLETE"),
        ("a decryption not starting 30 82", rsa(**sealed(b"\x30\x81" + good_der[2:])), [], "CKR_TEMPLATE_INCOMPLETE"),
        ("a DER length past the end", rsa(**sealed(bytes(past_end))), [], "CKR_ARGUMENTS_BAD"),
        ("a 1024-bit inner key", rsa(der=short_key), [], "CKR_ARGUMENTS_BAD"),
        ("a 5-byte exponent", rsa(der=wide_exponent), [], "CKR_ARGUMENTS_BAD"),
        ("a label of 100 bytes", rsa(), label(100), "CKR_ATTRIBUTE_VALUE_INVALID"),
        ("an envelope for another key", rsa(encrypted_key=foreign, **sealed(good_der)), [], "CKR_DATA_LEN_RANGE"),
        ("an SM2 envelope of 194 bytes", sm2[:194], SM2_TEMPLATE, "CKR_TEMPLATE_INCOMPLETE"),
        ("a wrong SM2 header", b"\x04\x81\xc1" + sm2[3:], SM2_TEMPLATE, "CKR_TEMPLATE_INCOMPLETE"),
        ("an SM2 label of 101 bytes", sm2, label(101) + SM2_TEMPLATE, "CKR_ATTRIBUTE_VALUE_INVALID"),
        ("another mechanism", rsa(), [], "CKR_MECHANISM_INVALID"),
    ]
    before = token.handles()
    for name, data, template, want in rows:
        mechanism = CKM_SM2_CRYPT if "SM2" in name else PyKCS11.CKM_RSA_PKCS
        if name == "another mechanism":
            mechanism = PyKCS11.CKM_RSA_PKCS_OAEP
        rv, _ = token.unwrap(sm2_private if mechanism == CKM_SM2_CRYPT else unwrap_key, data, template, mechanism)
        check(rv == want, "%s: %s" % (name, rv))
    check(token.handles() == before, "no malformed envelope made an object or took the unwrapping pair")
    # A failed import leaves no decryption behind on the importing session.
    rv, _ = result_of(token.session.findObjects, [])
    check(rv == "CKR_OK", "the importing session searches after the failed imports: %s" % rv)

    # Any object identifiers are accepted, and a label of 99 bytes.
    rv, key = token.unwrap(unwrap_key, rsa(oids=(b"\x2a\x03", b"\x55\x04\x03")), label(99), PyKCS11.CKM_RSA_PKCS)
    check(rv == "CKR_OK", "other object identifiers and a label of 99 bytes: %s" % rv)


# --- faults on the card ---

def faults_case(token):
    unwrap_key, n, e = token.rsa_unwrapping_key(b"fault-unwrap")
    data = envelopes.rsa_envelope(n, e, envelopes.rsa_private_der(envelopes.rsa_numbers(envelopes.new_rsa_key(2048))))
    template = [(PyKCS11.CKA_LABEL, "faulted")]
    before = token.handles()
    # Loads 1 to 5 are the CRT parts, 6 and 7 the public part.
    for n_th in ("1", "3", "6", "7"):
        emulator("fault", LOCATION, "nth", "46", n_th, "6581")
        rv, _ = token.unwrap(unwrap_key, data, template, PyKCS11.CKM_RSA_PKCS)
        check(rv == "CKR_DEVICE_ERROR", "key load %s failing fails the import: %s" % (n_th, rv))
        check(token.handles() == before, "key load %s failing leaves no object behind" % n_th)
    emulator("fault", LOCATION, "clear")
    rv, key = token.unwrap(unwrap_key, data, template, PyKCS11.CKM_RSA_PKCS)
    check(rv == "CKR_OK", "the same envelope imports once the card answers again: %s" % rv)
    check(len(token.handles()) == len(before) + 2, "and makes its two objects")

    # The SM2 key's record write failing: the pair that opened the envelope
    # is gone already, as after any failure past the decryption.
    private, _, x, y = token.sm2_unwrapping_pair(b"fault-sm2")
    data_sm2 = envelopes.sm2_envelope(x, y, envelopes.Sm2Key())
    before = [h for h in token.handles() if h not in token.handles([(PyKCS11.CKA_ID, b"fault-sm2")])]
    emulator("fault", LOCATION, "nth", "F4", "1", "6581")
    rv, _ = token.unwrap(private, data_sm2, SM2_TEMPLATE, CKM_SM2_CRYPT)
    emulator("fault", LOCATION, "clear")
    check(rv == "CKR_DEVICE_ERROR", "the SM2 key's write failing fails the import: %s" % rv)
    check(token.handles() == before, "it leaves the unwrapping pair destroyed and nothing new")

    emulator("fault", LOCATION, "remove-at", "46", "2")
    rv, _ = token.unwrap(unwrap_key, data, template, PyKCS11.CKM_RSA_PKCS)
    check(rv in ("CKR_DEVICE_ERROR", "CKR_DEVICE_REMOVED", "CKR_TOKEN_NOT_PRESENT"),
          "a token pulled in the middle of the import fails it: %s" % rv)
    rv, info = result_of(token.lib.getSlotInfo, token.slot)
    check(rv == "CKR_OK", "the slot still answers after the pull: %s" % rv)


def main():
    emulator("plug", "--model", "k7", "--personalised", "--location", LOCATION, "--key-files", "6,6",
             "--zones", "16384,16384")
    try:
        token = Token()
        {"rsa": rsa_case, "sm2": sm2_case, "raw": raw_case, "malformed": malformed_case,
         "faults": faults_case}[CASE](token)
    finally:
        emulator("stop")
    print("ALL CHECKS PASSED" if not failures else "FAILED: " + "; ".join(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
