#!/usr/bin/python3
"""C_GenerateKeyPair on a personalised emulated token: session RSA pairs made
in the module, token pairs made on the token, and the refusals. Exits 1 when
a case gives another result than it should. With the vendor client, the
session and login refusals are checked while another process holds the
slot: they come before the slot is taken.
    key_pairs.py MODULE USER_PIN [AUX_CLIENT]"""
import subprocess
import sys
import threading

import PyKCS11

module, user_pin = sys.argv[1:3]
aux_client = sys.argv[3] if len(sys.argv) > 3 else None
lib = PyKCS11.PyKCS11Lib()
lib.load(module)
slot = lib.getSlotList(tokenPresent=True)[0]
session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
failures = 0
RSA = PyKCS11.CKM_RSA_PKCS_KEY_PAIR_GEN
SM2 = 0x10009
KEY_FILE_INDEX = 0x80455054


def check(name, got, want):
    global failures
    ok = got == want
    failures += not ok
    print("%-44s %-40s%s" % (name, got, "" if ok else "   (want %s)" % (want,)))


def pair(s, mechanism, public, private=()):
    """The result, and the two handles on success."""
    try:
        pub, prv = s.generateKeyPair(list(public), list(private), PyKCS11.Mechanism(mechanism, None))
    except PyKCS11.PyKCS11Error as e:
        return PyKCS11.CKR[e.value], None
    return "CKR_OK", (pub, prv)


def read_code(s, key, attribute):
    """C_GetAttributeValue's own result for one attribute's length."""
    template = PyKCS11.LowLevel.ckattrlist(1)
    template[0].SetType(attribute)
    return PyKCS11.CKR[s.lib.C_GetAttributeValue(s.session, key, template)]


def read(s, key, attribute):
    try:
        return bytes(s.getAttributeValue(key, [attribute], allAsBinary=True)[0])
    except PyKCS11.PyKCS11Error as e:
        return PyKCS11.CKR[e.value]


def rsa_template(bits, exponent=(1, 0, 1), token=False):
    t = [(PyKCS11.CKA_TOKEN, token), (PyKCS11.CKA_MODULUS_BITS, bits)]
    if exponent is not None:
        t.append((PyKCS11.CKA_PUBLIC_EXPONENT, exponent))
    return t


ro = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION)


def refusals(tag):
    for token in (False, True):
        kind = "token" if token else "session"
        check("%s pair in a public session%s" % (kind, tag), pair(session, RSA, rsa_template(1024, token=token))[0],
              "CKR_USER_NOT_LOGGED_IN")
        check("%s pair in a read-only session%s" % (kind, tag), pair(ro, RSA, rsa_template(1024, token=token))[0],
              "CKR_SESSION_READ_ONLY")


def while_held(run):
    """Runs `run` while another process holds slot 1; a call that waited for
    the slot would still be waiting when the holder is told to let go."""
    holder = subprocess.Popen([aux_client, module, "init", "lock", "1", "hold", "unlock", "1"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    for line in holder.stdout:
        if line.startswith("hold "):
            break
    check("the other process holds the slot", line.strip(), "hold 0x0 held")
    done = threading.Event()
    worker = threading.Thread(target=lambda: (run(), done.set()), daemon=True)
    worker.start()
    worker.join(60)
    check("  the refusals came while it held the slot", done.is_set(), True)
    holder.stdin.write("\n")
    holder.stdin.close()
    holder.wait()
    worker.join()


if aux_client:
    while_held(lambda: refusals(" (slot held)"))
refusals("")
session.login(user_pin)
check("session pair in a read-only session", pair(ro, RSA, rsa_template(1024))[0], "CKR_SESSION_READ_ONLY")
check("token pair in a read-only session", pair(ro, RSA, rsa_template(1024, token=True))[0], "CKR_SESSION_READ_ONLY")

check("session RSA asking for exponent 03", pair(session, RSA, rsa_template(1024, (3,)))[0],
      "CKR_ATTRIBUTE_VALUE_INVALID")
check("token RSA asking for exponent 02", pair(session, RSA, rsa_template(1024, (2,), token=True))[0],
      "CKR_ATTRIBUTE_VALUE_INVALID")
first = None
for bits, exponent in ((1024, ()), (2048, (1, 0, 1))):
    name = "session RSA %d asking for exponent %s" % (bits, bytes(exponent).hex())
    result, keys = pair(session, RSA, rsa_template(bits, exponent), [(PyKCS11.CKA_TOKEN, False)])
    check(name, result, "CKR_OK")
    if not keys:
        continue
    pub, prv = keys
    first = first or (prv.value(), pub.value())
    modulus = read(session, pub, PyKCS11.CKA_MODULUS)
    check("  modulus length", len(modulus) * 8, bits)
    check("  private key's modulus", read(session, prv, PyKCS11.CKA_MODULUS) == modulus, True)
    for key, which in ((pub, "public"), (prv, "private")):
        check("  %s exponent" % which, read(session, key, PyKCS11.CKA_PUBLIC_EXPONENT).hex(), "010001")
        check("  %s CKA_LOCAL" % which, read(session, key, PyKCS11.CKA_LOCAL).hex(), "01")
    for attribute in (PyKCS11.CKA_PRIVATE_EXPONENT, PyKCS11.CKA_PRIME_1, PyKCS11.CKA_COEFFICIENT):
        check("  %s" % PyKCS11.CKA[attribute], read_code(session, prv, attribute), "CKR_ATTRIBUTE_SENSITIVE")
check("handles of the first pair (private, public)", first, (0x60000001, 0x60000002))

check("session RSA without CKA_PUBLIC_EXPONENT", pair(session, RSA, rsa_template(1024, None))[0], "CKR_OK")
check("SM2 session pair", pair(session, SM2, [(PyKCS11.CKA_TOKEN, False)])[0], "CKR_FUNCTION_NOT_SUPPORTED")
check("DSA pair", pair(session, PyKCS11.CKM_DSA_KEY_PAIR_GEN, [])[0], "CKR_MECHANISM_INVALID")

# Token pairs: generated on the token, whichever template asks for the token.
key_id = [(PyKCS11.CKA_ID, (0x4B, 0x31))]
result, keys = pair(session, RSA, rsa_template(1024, None) + key_id, [(PyKCS11.CKA_TOKEN, True)] + key_id)
check("token RSA pair without an exponent", result, "CKR_OK")
if keys:
    pub, prv = keys
    check("  public key on the token", read(session, pub, PyKCS11.CKA_TOKEN).hex(), "01")
    check("  exponent", read(session, pub, PyKCS11.CKA_PUBLIC_EXPONENT).hex(), "010001")
    check("  modulus length", len(read(session, pub, PyKCS11.CKA_MODULUS)), 128)
    check("  both in one key file", read(session, prv, KEY_FILE_INDEX), read(session, pub, KEY_FILE_INDEX))
result, keys = pair(session, SM2, [(PyKCS11.CKA_TOKEN, True)] + key_id, key_id)
check("token SM2 pair", result, "CKR_OK")
if keys:
    pub, prv = keys
    point = read(session, pub, PyKCS11.CKA_MODULUS)
    check("  public point", (len(point), point[:1].hex()), (65, "04"))
    check("  key type", read(session, prv, PyKCS11.CKA_KEY_TYPE), (0x10001).to_bytes(8, sys.byteorder))
sys.exit(1 if failures else 0)
