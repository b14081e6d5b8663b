#pragma once

#include <cstdint>

#include "pkcs11/varnex_pkcs11.h"

// What runs the blocks of a cipher mechanism.
enum class CipherFamily { Rsa, Rc2, Rc4, Des, Aes, OnCard, Sm2 };

// One row of the encryption and decryption table.
struct CipherMechanism {
    CK_MECHANISM_TYPE type;
    CipherFamily family;
    // The class names (type-name strings) of the key each direction needs;
    // null where the direction has no cipher.
    const char *encryptKey;
    const char *decryptKey;
    bool cbc;
    // PKCS#5 padding added and removed by the session.
    bool pkcs5;
    // Where the IV sits in a CBC mechanism's parameter.
    uint32_t ivOffset;
};

// The row of a mechanism, or null for one the session has no cipher for.
const CipherMechanism *FindCipherMechanism(CK_MECHANISM_TYPE type);

inline constexpr char kRsaPublicKeyClass[] = "RSA Public Key Object";
inline constexpr char kRsaPrivateKeyClass[] = "RSA Private Key Object";
