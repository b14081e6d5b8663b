// Peer commands for sessions and login: the PKCS#11 entry points as an
// application calls them.
#include <cstring>
#include <string>
#include <vector>

#include "PeerCommands.h"
#include "pkcs11/varnex_pkcs11.h"

// C linkage names carry no parameter types, so the linker would not notice a declaration that
// differs from the library's function; keep these in step with it.
extern "C" CK_RV C_OpenSession(CK_SLOT_ID, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR);
extern "C" CK_RV C_CloseSession(CK_SESSION_HANDLE);
extern "C" CK_RV C_GetSessionInfo(CK_SESSION_HANDLE, CK_SESSION_INFO_PTR);
extern "C" CK_RV C_Login(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR_PTR, CK_ULONG);
extern "C" CK_RV C_Logout(CK_SESSION_HANDLE);
extern "C" CK_RV C_SetPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG);
extern "C" CK_RV C_GenerateKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR);
extern "C" CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR,
                                   CK_ULONG, CK_OBJECT_HANDLE_PTR, CK_OBJECT_HANDLE_PTR);
extern "C" CK_RV C_InitToken(CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR);
extern "C" CK_RV C_EncryptInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
extern "C" CK_RV C_Encrypt(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
extern "C" CK_RV C_DecryptInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
extern "C" CK_RV C_Decrypt(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);

namespace {

// The code goes out in decimal: CKR_PIN_INCORRECT, 0xA0, is answered as "160".
std::string Rv(CK_RV rv) { return std::to_string(rv); }

// PKCS#11 takes non-const pointers even for input, hence the cast. The result points into s, which
// must live through the call, and the length has to be passed separately.
CK_UTF8CHAR *Chars(const std::string &s) { return reinterpret_cast<CK_UTF8CHAR *>(const_cast<char *>(s.data())); }

// "p11-open ID [rw]": ok RV SESSION
PeerCommand g_open("p11-open", [](const PeerArgs &args) {
    long long id = 0;
    if (!PeerNumber(args, 0, &id))
        return PeerErr("usage: p11-open ID [rw]");
    // PKCS#11 demands CKF_SERIAL_SESSION for every session. A second word other than "rw" is not
    // refused but gives a read-only session.
    CK_FLAGS flags = CKF_SERIAL_SESSION | (args.size() > 1 && args[1] == "rw" ? CKF_RW_SESSION : 0);
    CK_SESSION_HANDLE session = 0;
    CK_RV rv = C_OpenSession(static_cast<CK_SLOT_ID>(id), flags, nullptr, nullptr, &session);
    // "ok" says only that the call was made; a refusal by the library shows in RV, so the caller
    // has to look at both.
    return PeerOk({Rv(rv), std::to_string(session)});
});

// "p11-close SESSION": ok RV
PeerCommand g_close("p11-close", [](const PeerArgs &args) {
    long long session = 0;
    if (!PeerNumber(args, 0, &session))
        return PeerErr("usage: p11-close SESSION");
    return PeerOk({Rv(C_CloseSession(static_cast<CK_SESSION_HANDLE>(session)))});
});

// "p11-state SESSION": ok RV STATE
PeerCommand g_state("p11-state", [](const PeerArgs &args) {
    long long session = 0;
    if (!PeerNumber(args, 0, &session))
        return PeerErr("usage: p11-state SESSION");
    // Zeroed so that a failed call still prints a defined state. 0 is also CKS_RO_PUBLIC_SESSION,
    // so STATE means something only when RV is 0.
    CK_SESSION_INFO info{};
    CK_RV rv = C_GetSessionInfo(static_cast<CK_SESSION_HANDLE>(session), &info);
    return PeerOk({Rv(rv), std::to_string(info.state)});
});

// "p11-login SESSION user|so PIN": ok RV
PeerCommand g_login("p11-login", [](const PeerArgs &args) {
    long long session = 0;
    // The size is checked first because args[1] and args[2] are indexed directly below.
    if (args.size() < 3 || !PeerNumber(args, 0, &session))
        return PeerErr("usage: p11-login SESSION user|so PIN");
    // Only "so" selects the security officer; any other word logs in as the user.
    const CK_USER_TYPE user = args[1] == "so" ? CKU_SO : CKU_USER;
    return PeerOk({Rv(C_Login(static_cast<CK_SESSION_HANDLE>(session), user, Chars(args[2]), args[2].size()))});
});

// "p11-logout SESSION": ok RV
PeerCommand g_logout("p11-logout", [](const PeerArgs &args) {
    long long session = 0;
    if (!PeerNumber(args, 0, &session))
        return PeerErr("usage: p11-logout SESSION");
    return PeerOk({Rv(C_Logout(static_cast<CK_SESSION_HANDLE>(session)))});
});

// "p11-set-pin SESSION OLD NEW": ok RV
PeerCommand g_setPin("p11-set-pin", [](const PeerArgs &args) {
    long long session = 0;
    if (args.size() < 3 || !PeerNumber(args, 0, &session))
        return PeerErr("usage: p11-set-pin SESSION OLD NEW");
    // The command names no user: C_SetPIN changes the PIN of whoever is logged in, or the user's
    // when nobody is.
    return PeerOk({Rv(C_SetPIN(static_cast<CK_SESSION_HANDLE>(session), Chars(args[1]), args[1].size(),
                               Chars(args[2]), args[2].size()))});
});

// "p11-init-token ID SOPIN LABEL": ok RV (the label blank-padded to 32)
PeerCommand g_initToken("p11-init-token", [](const PeerArgs &args) {
    long long id = 0;
    if (args.size() < 3 || !PeerNumber(args, 0, &id))
        return PeerErr("usage: p11-init-token ID SOPIN LABEL");
    std::string label = args[2];
    // C_InitToken gets no label length and reads 32 bytes, so the label must be exactly that long:
    // "abc" gains 29 blanks, and a longer one is cut at 32.
    label.resize(32, ' ');
    return PeerOk({Rv(C_InitToken(static_cast<CK_SLOT_ID>(id), Chars(args[1]), args[1].size(), Chars(label)))});
});

// "p11-genkey-aes SESSION": ok RV HANDLE of a private token AES key
PeerCommand g_genkey("p11-genkey-aes", [](const PeerArgs &args) {
    long long session = 0;
    if (!PeerNumber(args, 0, &session))
        return PeerErr("usage: p11-genkey-aes SESSION");
    CK_MECHANISM mechanism{CKM_AES_KEY_GEN, nullptr, 0};
    CK_BBOOL yes = CK_TRUE;
    // Only CKA_TOKEN is set, so the key's other attributes are left to the library. A token object
    // needs a session opened with "rw".
    CK_ATTRIBUTE onToken[] = {{CKA_TOKEN, &yes, sizeof yes}};
    CK_OBJECT_HANDLE key = 0;
    CK_RV rv = C_GenerateKey(static_cast<CK_SESSION_HANDLE>(session), &mechanism, onToken, 1, &key);
    return PeerOk({Rv(rv), std::to_string(key)});
});

// "p11-genpair-rsa SESSION BITS": ok RV PUBLIC PRIVATE of a token RSA pair
PeerCommand g_genpair("p11-genpair-rsa", [](const PeerArgs &args) {
    long long session = 0, bits = 0;
    if (!PeerNumber(args, 0, &session) || !PeerNumber(args, 1, &bits))
        return PeerErr("usage: p11-genpair-rsa SESSION BITS");
    CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG modulusBits = static_cast<CK_ULONG>(bits);
    // The modulus length belongs in the public template, as PKCS#11 lays down for RSA pairs. The
    // attributes hold pointers to yes and modulusBits, which therefore have to stay alive until
    // the call returns.
    CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &yes, sizeof yes}, {CKA_MODULUS_BITS, &modulusBits, sizeof modulusBits}};
    CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &yes, sizeof yes}};
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    // The counts 2 and 1 are the lengths of the two templates; change them together with the
    // arrays.
    CK_RV rv = C_GenerateKeyPair(static_cast<CK_SESSION_HANDLE>(session), &mechanism, publicTemplate, 2,
                                 privateTemplate, 1, &publicKey, &privateKey);
    return PeerOk({Rv(rv), std::to_string(publicKey), std::to_string(privateKey)});
});

// "p11-unseal SESSION PUBLIC PRIVATE": ok RV of a fixed text encrypted with
// the public key and decrypted with the private one (RSA-PKCS); a text that
// comes back otherwise is CKR_GENERAL_ERROR
PeerCommand g_unseal("p11-unseal", [](const PeerArgs &args) {
    long long session = 0, publicKey = 0, privateKey = 0;
    if (!PeerNumber(args, 0, &session) || !PeerNumber(args, 1, &publicKey) || !PeerNumber(args, 2, &privateKey))
        return PeerErr("usage: p11-unseal SESSION PUBLIC PRIVATE");
    const auto h = static_cast<CK_SESSION_HANDLE>(session);
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    // text includes its closing zero, so 17 bytes are sealed; RSA-PKCS padding adds at least 11,
    // which makes 28 and fits any usual modulus. The 512-byte buffers hold the result of a key of
    // up to 4096 bits.
    CK_BYTE text[] = "sealed by a peer", sealed[512], opened[512];
    // Each length goes in as the room in its buffer and comes back as the number of bytes written.
    CK_ULONG sealedLength = sizeof sealed, openedLength = sizeof opened;
    CK_RV rv = C_EncryptInit(h, &mechanism, static_cast<CK_OBJECT_HANDLE>(publicKey));
    // Each step runs only after the one before it succeeded, so RV is the code of the first that
    // failed.
    if (rv == CKR_OK)
        rv = C_Encrypt(h, text, sizeof text, sealed, &sealedLength);
    if (rv == CKR_OK)
        rv = C_DecryptInit(h, &mechanism, static_cast<CK_OBJECT_HANDLE>(privateKey));
    if (rv == CKR_OK)
        rv = C_Decrypt(h, sealed, sealedLength, opened, &openedLength);
    // The length is compared first, so memcmp looks only at bytes that C_Decrypt has written.
    if (rv == CKR_OK && (openedLength != sizeof text || std::memcmp(opened, text, sizeof text) != 0))
        rv = CKR_GENERAL_ERROR;
    return PeerOk({Rv(rv)});
});

} // namespace
