"""Digital envelopes for C_UnwrapKey, made on the test side with OpenSSL
(the cryptography package and the openssl command), never by the module:

- the RSA envelope: a fresh 24-byte 3DES key, PKCS#1 v1.5-encrypted under
  the unwrapping key's public part; the carried key's RSAPrivateKey DER,
  padded to whole blocks and 3DES-ECB-encrypted under that key; all in
  SEQUENCE { INTEGER, OID, OID, OCTET STRING (128), OCTET STRING };
- the SM2 envelope: 04 81 C0 and OpenSSL's SM2 encryption of X || Y || d,
  laid out as C1 || C2 || C3 or C1 || C3 || C2;
- the raw form: a value below the unwrapping modulus, RSA-encrypted without
  padding.

Every maker takes the parts a malformed case changes as arguments.

    python3 envelopes.py selftest   # opens each form again with OpenSSL
"""
import base64
import os
import subprocess
import sys
import tempfile

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

RSA_ENCRYPTION_OID = bytes.fromhex("2a864886f70d010101")
DES_EDE3_CBC_OID = bytes.fromhex("2a864886f70d0307")
SM2_CURVE_OID = bytes.fromhex("2a811ccf5501822d")
EC_PUBLIC_KEY_OID = bytes.fromhex("2a8648ce3d0201")
SM2_DEFAULT_ID = "1234567812345678"


# --- DER ---

def tlv(tag, value):
    n = len(value)
    if n < 0x80:
        head = bytes([n])
    else:
        body = n.to_bytes((n.bit_length() + 7) // 8, "big")
        head = bytes([0x80 | len(body)]) + body
    return bytes([tag]) + head + value


def der_integer(number):
    body = number.to_bytes(max(1, (number.bit_length() + 8) // 8), "big")
    return tlv(0x02, body)


def der_read(data, at=0):
    """(tag, value, next offset) of the element at `at`."""
    tag, first = data[at], data[at + 1]
    at += 2
    if first & 0x80:
        count = first & 0x7F
        length = int.from_bytes(data[at:at + count], "big")
        at += count
    else:
        length = first
    return tag, data[at:at + length], at + length


def der_children(value):
    out, at = [], 0
    while at < len(value):
        tag, inner, at = der_read(value, at)
        out.append((tag, inner))
    return out


# --- RSA ---

def new_rsa_key(bits=2048):
    return rsa.generate_private_key(public_exponent=65537, key_size=bits)


def rsa_numbers(key):
    """The nine numbers of an RSAPrivateKey, in order."""
    n = key.private_numbers()
    return [0, n.public_numbers.n, n.public_numbers.e, n.d, n.p, n.q, n.dmp1, n.dmq1, n.iqmp]


def with_exponent(numbers, e):
    """The same primes under another public exponent."""
    _, n, _, _, p, q, _, _, qinv = numbers
    d = pow(e, -1, (p - 1) * (q - 1))
    return [0, n, e, d, p, q, d % (p - 1), d % (q - 1), qinv]


def rsa_private_der(numbers):
    return tlv(0x30, b"".join(der_integer(x) for x in numbers))


def public_key(n, e):
    return rsa.RSAPublicNumbers(e, n).public_key()


def des3_ecb(key, data, encrypt=True):
    cipher = Cipher(algorithms.TripleDES(key), modes.ECB())
    op = cipher.encryptor() if encrypt else cipher.decryptor()
    return op.update(data) + op.finalize()


def pad8(data):
    return data + b"\x00" * (-len(data) % 8)


def rsa_envelope(unwrap_n, unwrap_e, inner_der, session_key=None, encrypted_key=None, content=None,
                 extra=b"", oids=(RSA_ENCRYPTION_OID, DES_EDE3_CBC_OID)):
    """The envelope carrying inner_der; session_key, encrypted_key (element
    4) and content (element 5) replace the parts that would be made."""
    if session_key is None:
        session_key = os.urandom(24)
    if encrypted_key is None:
        encrypted_key = public_key(unwrap_n, unwrap_e).encrypt(session_key, padding.PKCS1v15())
    if content is None:
        content = des3_ecb(session_key[:24].ljust(24, b"\x00"), pad8(inner_der))
    body = (der_integer(0) + tlv(0x06, oids[0]) + tlv(0x06, oids[1]) + tlv(0x04, encrypted_key)
            + tlv(0x04, content) + extra)
    return tlv(0x30, body)


def raw_block(unwrap_n, unwrap_e, value):
    """value, a big-endian number below the modulus, RSA-encrypted without padding."""
    size = (unwrap_n.bit_length() + 7) // 8
    return pow(int.from_bytes(value, "big"), unwrap_e, unwrap_n).to_bytes(size, "big")


# --- SM2 through the openssl command ---

def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, capture_output=True, check=True).stdout


def sm2_public_pem(x, y):
    algorithm = tlv(0x30, tlv(0x06, EC_PUBLIC_KEY_OID) + tlv(0x06, SM2_CURVE_OID))
    spki = base64.b64encode(tlv(0x30, algorithm + tlv(0x03, b"\x00\x04" + x + y)))
    lines = b"".join(spki[i:i + 64] + b"\n" for i in range(0, len(spki), 64))
    return b"-----BEGIN PUBLIC KEY-----\n" + lines + b"-----END PUBLIC KEY-----\n"


class Sm2Key:
    """A new SM2 key pair: its PEM forms, the point and the scalar."""

    def __init__(self):
        self.pem = openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:SM2")
        der = openssl("pkey", "-outform", "DER", data=self.pem)
        # ECPrivateKey { version, OCTET STRING d, [0] curve, [1] { BIT STRING 04 X Y } }
        _, ec_key, _ = der_read(der)
        parts = der_children(ec_key)
        self.d = parts[1][1].rjust(32, b"\x00")
        point = [v for t, v in parts if t == 0xA1][0]
        _, bits, _ = der_read(point)
        self.x, self.y = bits[2:34], bits[34:66]
        self.public_pem = sm2_public_pem(self.x, self.y)

    def verify(self, message, signature, distid=SM2_DEFAULT_ID):
        """True when signature (DER, or r || s) is this key's SM2-with-SM3
        signature of message."""
        if len(signature) == 64 and signature[:2] != b"\x30\x3e":
            r, s = int.from_bytes(signature[:32], "big"), int.from_bytes(signature[32:], "big")
            signature = tlv(0x30, der_integer(r) + der_integer(s))
        with tempfile.TemporaryDirectory() as tmp:
            paths = {name: os.path.join(tmp, name) for name in ("pub", "msg", "sig")}
            for name, content in (("pub", self.public_pem), ("msg", message), ("sig", signature)):
                with open(paths[name], "wb") as f:
                    f.write(content)
            result = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", paths["pub"], "-rawin",
                                     "-digest", "sm3", "-pkeyopt", "distid:" + distid, "-in", paths["msg"],
                                     "-sigfile", paths["sig"]], capture_output=True)
        return result.returncode == 0


def sm2_encrypt(x, y, plain):
    """(C1, C2, C3) of OpenSSL's SM2 encryption under the point X, Y."""
    with tempfile.TemporaryDirectory() as tmp:
        pub = os.path.join(tmp, "pub.pem")
        with open(pub, "wb") as f:
            f.write(sm2_public_pem(x, y))
        ciphertext = openssl("pkeyutl", "-encrypt", "-pubin", "-inkey", pub, data=plain)
    # SM2Ciphertext { INTEGER x, INTEGER y, OCTET STRING C3, OCTET STRING C2 }
    _, body, _ = der_read(ciphertext)
    (_, cx), (_, cy), (_, c3), (_, c2) = der_children(body)
    c1 = cx[-32:].rjust(32, b"\x00") + cy[-32:].rjust(32, b"\x00")
    return c1, c2, c3


def sm2_envelope(x, y, key, order="c1c2c3"):
    """The envelope carrying key's X || Y || d under the point X, Y."""
    c1, c2, c3 = sm2_encrypt(x, y, key.x + key.y + key.d)
    body = c1 + (c2 + c3 if order == "c1c2c3" else c3 + c2)
    return b"\x04\x81\xc0" + body


# --- self-test: each form opened again with OpenSSL ---

def selftest():
    unwrap = new_rsa_key(1024)
    un = unwrap.public_key().public_numbers()
    carried = new_rsa_key(2048)
    envelope = rsa_envelope(un.n, un.e, rsa_private_der(rsa_numbers(carried)))
    _, body, rest = der_read(envelope)
    assert rest == len(envelope)
    parts = der_children(body)
    assert [t for t, _ in parts] == [2, 6, 6, 4, 4] and len(parts[3][1]) == 128
    session_key = unwrap.decrypt(parts[3][1], padding.PKCS1v15())
    plain = des3_ecb(session_key, parts[4][1], encrypt=False)
    assert plain[:2] == b"\x30\x82"
    der = plain[:4 + int.from_bytes(plain[2:4], "big")]
    loaded = serialization.load_der_private_key(der, None)
    assert loaded.private_numbers() == carried.private_numbers()

    value = os.urandom(100)
    block = raw_block(un.n, un.e, value)
    n = unwrap.private_numbers()
    assert pow(int.from_bytes(block, "big"), n.d, un.n).to_bytes(128, "big")[-100:] == value

    opener, carried_sm2 = Sm2Key(), Sm2Key()
    for order in ("c1c2c3", "c1c3c2"):
        envelope = sm2_envelope(opener.x, opener.y, carried_sm2, order)
        assert len(envelope) == 195
        c1, rest = envelope[3:67], envelope[67:]
        c2, c3 = (rest[:96], rest[96:]) if order == "c1c2c3" else (rest[32:], rest[:32])
        ciphertext = tlv(0x30, der_integer(int.from_bytes(c1[:32], "big")) + der_integer(int.from_bytes(c1[32:], "big"))
                         + tlv(0x04, c3) + tlv(0x04, c2))
        with tempfile.NamedTemporaryFile() as key:
            key.write(opener.pem)
            key.flush()
            opened = openssl("pkeyutl", "-decrypt", "-inkey", key.name, data=ciphertext)
        assert opened == carried_sm2.x + carried_sm2.y + carried_sm2.d, order
    print("SELFTEST PASSED")


if __name__ == "__main__" and sys.argv[1:] == ["selftest"]:
    selftest()
