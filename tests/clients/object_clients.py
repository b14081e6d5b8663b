"""Objects through real clients on an emulated personalised first-model token.

pkcs11-tool writes, reads and deletes objects while this process, a second
client of the module, finds each under the handle a third process sees and
loses it after the delete; then the search, attribute and finalize rules are
checked through the Python client. Prints "ALL CHECKS PASSED" at the end.

    object_clients.py EMULATOR PKCS11_TOOL MODULE WORKDIR
"""
import hashlib
import os
import subprocess
import sys

import PyKCS11
from PyKCS11 import LowLevel

EMULATOR, TOOL, MODULE, WORKDIR = sys.argv[1:5]
LOCATION = "14"
CKO_CONTAINER = 0x8043544E
CKA_CONTAINER_NAME = 0x80455053
failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


def run(*args, **kwargs):
    return subprocess.run(list(args), capture_output=True, **kwargs)


def tool(*args):
    return run(TOOL, "--module", MODULE, *args)


def emulator(*args):
    return run(EMULATOR, *args, check=True).stdout.decode()


def rv_of(call, *args):
    try:
        call(*args)
        return PyKCS11.CKR_OK
    except PyKCS11.PyKCS11Error as error:
        return error.value


# The handle of the object with this label, as a separate process sees it.
HANDLE_OF = """
import sys, PyKCS11
lib = PyKCS11.PyKCS11Lib(); lib.load(sys.argv[1])
s = lib.openSession(lib.getSlotList(tokenPresent=True)[0])
found = s.findObjects([(PyKCS11.CKA_LABEL, sys.argv[2])])
print(" ".join(str(h.value()) for h in found))
ids = [bytes(s.getAttributeValue(h, [PyKCS11.CKA_ID])[0] or b"").hex() for h in found]
print(" ".join(ids))
"""


def other_process(label):
    result = run(sys.executable, "-c", HANDLE_OF, MODULE, label)
    if result.returncode != 0:
        print(result.stderr.decode()[-2000:])
        return None, None
    out = result.stdout.decode().split("\n")
    return out[0].split(), out[1].split()


def main():
    emulator("plug", "--model", "k7", "--personalised", "--location", LOCATION)
    try:
        scenario()
    finally:
        run(EMULATOR, "stop")
    print("ALL CHECKS PASSED" if not failures else "FAILED: " + "; ".join(failures))
    return 1 if failures else 0


def scenario():
    for option in ("-L", "-T", "-M", "-O"):
        check(tool(option).returncode == 0, "pkcs11-tool " + option)
    lib = PyKCS11.PyKCS11Lib()
    lib.load(MODULE)
    slot = lib.getSlotList(tokenPresent=True)[0]
    ro = lib.openSession(slot)
    rw = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
    check(ro.findObjects() == [], "the empty token lists no object")

    # Written by pkcs11-tool, found here and in a third process under one handle.
    data = os.path.join(WORKDIR, "data.bin")
    with open(data, "wb") as f:
        f.write(b"payload \x00\x01\x02")
    cert = os.path.join(WORKDIR, "cert.der")
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", os.path.join(WORKDIR, "key.pem"),
        "-subj", "/CN=object test", "-days", "2", "-outform", "DER", "-out", cert, check=True)
    for kind, path, label in (("data", data, "the data"), ("cert", cert, "the cert")):
        check(tool("--write-object", path, "--type", kind, "--label", label, "--id", "0102").returncode == 0,
              "write " + kind)
        found = ro.findObjects([(PyKCS11.CKA_LABEL, label)])
        check(len(found) == 1, kind + " found here")
        check(other_process(label)[0] == [str(h.value()) for h in found], kind + " under the same handle elsewhere")
        out = os.path.join(WORKDIR, kind + ".out")
        check(tool("--read-object", "--type", kind, "--label", label, "-o", out).returncode == 0, "read " + kind)
        check(open(out, "rb").read() == open(path, "rb").read(), kind + " read back")
    check(tool("--delete-object", "--type", "data", "--label", "the data").returncode == 0, "delete data")
    check(ro.findObjects([(PyKCS11.CKA_LABEL, "the data")]) == [], "deleted data gone here")
    check(other_process("the data")[0] == [], "deleted data gone elsewhere")

    # Hashes against the system's tools.
    for size in (0, 1, (1 << 20) + 1):
        path = os.path.join(WORKDIR, "hash%d" % size)
        with open(path, "wb") as f:
            f.write(bytes((i * 7) & 0xFF for i in range(size)))
        for mechanism, algorithm in (("SHA256", "sha256"), ("SHA-1", "sha1"), ("MD5", "md5")):
            out = path + "." + algorithm
            result = tool("--hash", "--allow-sw", "-m", mechanism, "-i", path, "-o", out)
            expected = hashlib.new(algorithm, open(path, "rb").read()).digest()
            check(result.returncode == 0 and open(out, "rb").read() == expected,
                  "%s of %d bytes" % (mechanism, size))

    # Random bytes drawn from the token in 8-byte challenges.
    emulator("log", LOCATION, "clear")
    random = os.path.join(WORKDIR, "random")
    result = tool("--generate-random", "20", "-o", random)
    check(result.returncode == 0 and os.path.getsize(random) == 20, "20 random bytes")
    challenges = [line.split()[5] for line in emulator("log", LOCATION).splitlines() if line.split()[1:2] == ["84"]]
    check(challenges == ["Le=8", "Le=8", "Le=4"], "GET CHALLENGE lengths " + " ".join(challenges))

    search(rw)
    attributes(lib, slot, ro, rw)
    after_finalize(lib, ro)


def create_data(session, label, token=False):
    return session.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA), (PyKCS11.CKA_TOKEN, token),
                                 (PyKCS11.CKA_LABEL, label)])


def find_pages(session, template, size):
    """The counts and handles of each C_FindObjects call of one search."""
    check(session.lib.C_FindObjectsInit(session.session, session._template2ckattrlist(template)) == PyKCS11.CKR_OK,
          "find init")
    pages = []
    for _ in range(3):
        result = LowLevel.ckobjlist(size)
        rv = session.lib.C_FindObjects(session.session, result)
        pages.append((rv, [x.value() for x in result]))
    return pages


def search(rw):
    made = [create_data(rw, "three").value() for _ in range(3)]
    pages = find_pages(rw, [(PyKCS11.CKA_LABEL, "three")], 2)
    session_final = rw.lib.C_FindObjectsFinal(rw.session)
    check([rv for rv, _ in pages] == [PyKCS11.CKR_OK] * 3 and session_final == PyKCS11.CKR_OK, "pages all CKR_OK")
    check([len(h) for _, h in pages] == [2, 1, 0], "pages of 2, 1, 0 handles")
    check(sum((h for _, h in pages), []) == sorted(made), "handles in ascending order")

    # A certificate in a key container: the container is found only by its class.
    template = LowLevel.ckattrlist(5)
    template[0].SetNum(PyKCS11.CKA_CLASS, PyKCS11.CKO_CERTIFICATE)
    template[1].SetNum(PyKCS11.CKA_CERTIFICATE_TYPE, PyKCS11.CKC_X_509)
    template[2].SetBool(PyKCS11.CKA_TOKEN, False)
    template[3].SetString(PyKCS11.CKA_LABEL, "contained")
    template[4].SetBin(CKA_CONTAINER_NAME, PyKCS11.ckbytelist(b"box\x00"))
    member = LowLevel.CK_OBJECT_HANDLE()
    check(rw.lib.C_CreateObject(rw.session, template, member) == PyKCS11.CKR_OK, "certificate in a container")
    everything = [h.value() for h in rw.findObjects()]
    containers = [h.value() for h in rw.findObjects([(PyKCS11.CKA_CLASS, CKO_CONTAINER)])]
    check(len(containers) == 1 and member.value() in everything and containers[0] not in everything,
          "containers only when asked for")

    # Destroyed and created after the start: neither returned.
    doomed = create_data(rw, "snap").value()
    kept = create_data(rw, "snap").value()
    check(rw.lib.C_FindObjectsInit(rw.session, rw._template2ckattrlist([(PyKCS11.CKA_LABEL, "snap")])) == 0,
          "snapshot init")
    other = rw  # another call on the slot between the two
    handle = PyKCS11.CK_OBJECT_HANDLE(other)
    handle.assign(doomed)
    other.destroyObject(handle)
    create_data(other, "snap")
    result = LowLevel.ckobjlist(10)
    rv = rw.lib.C_FindObjects(rw.session, result)
    check(rv == 0 and [x.value() for x in result] == [kept], "neither destroyed nor new object returned")
    rw.lib.C_FindObjectsFinal(rw.session)

    sha256 = PyKCS11.Mechanism(PyKCS11.CKM_SHA256).to_native()
    check(rw.lib.C_DigestInit(rw.session, sha256) == PyKCS11.CKR_OK, "digest started")
    rv = rw.lib.C_FindObjectsInit(rw.session, rw._template2ckattrlist([]))
    check(rv == PyKCS11.CKR_OPERATION_ACTIVE, "search during a digest refused")
    digest = PyKCS11.ckbytelist()
    rw.lib.C_Digest(rw.session, PyKCS11.ckbytelist(b"x"), digest)
    rw.lib.C_Digest(rw.session, PyKCS11.ckbytelist(b"x"), digest)


def attributes(lib, slot, ro, rw):
    cert = rw.findObjects([(PyKCS11.CKA_LABEL, "the cert")])[0]
    check(rv_of(rw.setAttributeValue, cert, [(PyKCS11.CKA_LABEL, "renamed")]) == PyKCS11.CKR_ATTRIBUTE_READ_ONLY,
          "certificate label read-only")
    check(rv_of(rw.setAttributeValue, cert, [(PyKCS11.CKA_ID, (0x0A, 0x0B))]) == PyKCS11.CKR_OK,
          "certificate ID accepted")
    check(other_process("the cert")[1] == ["0a0b"], "the other process reads the new ID")

    session_object = create_data(rw, "session object")
    check(rv_of(ro.setAttributeValue, session_object, [(PyKCS11.CKA_LABEL, "changed")]) == PyKCS11.CKR_OK,
          "session object changed in a read-only session")
    token_object = create_data(rw, "token object", token=True)
    emulator("log", LOCATION, "clear")
    check(rv_of(ro.setAttributeValue, token_object, [(PyKCS11.CKA_LABEL, "changed")]) ==
          PyKCS11.CKR_SESSION_READ_ONLY, "token object refused in a read-only session")
    updates = [line for line in emulator("log", LOCATION).splitlines() if line.split()[1:2] == ["D6"]]
    check(updates == [], "no UPDATE BINARY for the refused change")


def after_finalize(lib, ro):
    handle = ro.findObjects()[0]
    check(ro.lib.C_DigestInit(ro.session, PyKCS11.Mechanism(PyKCS11.CKM_SHA256).to_native()) == PyKCS11.CKR_OK,
          "digest started before finalize")
    check(lib.lib.C_Finalize() == PyKCS11.CKR_OK, "finalize")
    template = PyKCS11.LowLevel.ckattrlist(1)
    template[0].SetType(PyKCS11.CKA_LABEL)
    check(lib.lib.C_GetAttributeValue(ro.session, handle, template) == PyKCS11.CKR_CRYPTOKI_NOT_INITIALIZED,
          "attributes after finalize")
    check(lib.lib.C_FindObjectsInit(ro.session, template) == PyKCS11.CKR_CRYPTOKI_NOT_INITIALIZED,
          "search after finalize")
    check(lib.lib.C_DestroyObject(ro.session, handle) == PyKCS11.CKR_CRYPTOKI_NOT_INITIALIZED,
          "destroy after finalize")
    info = PyKCS11.LowLevel.CK_SESSION_INFO()
    check(lib.lib.C_GetSessionInfo(ro.session, info) == PyKCS11.CKR_OK, "session information after finalize")
    digest = PyKCS11.ckbytelist()
    rv = lib.lib.C_Digest(ro.session, PyKCS11.ckbytelist(b"abc"), digest)  # the length
    if rv == PyKCS11.CKR_OK:
        rv = lib.lib.C_Digest(ro.session, PyKCS11.ckbytelist(b"abc"), digest)
    check(rv == PyKCS11.CKR_OK and bytes(digest) == hashlib.sha256(b"abc").digest(), "digest after finalize")


if __name__ == "__main__":
    sys.exit(main())
