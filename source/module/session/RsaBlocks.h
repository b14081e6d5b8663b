#pragma once

#include <cstdint>

#include "pkcs11/varnex_pkcs11.h"

class CP11ObjBase;
class CTokenBase;

// The RSA rows of the cipher table: whole modulus-length blocks through the
// key's public operation (encryption) or private operation (decryption).
// Each result must be k bytes; with `stripped` (a banking token key, whose
// driver removes the type-2 padding itself) a decryption result of at most
// k bytes is kept, its length in lengths[block]. CKR_KEY_HANDLE_INVALID for
// a key of the wrong class, CKR_GENERAL_ERROR for a failed block.
CK_RV RunRsaBlocks(CP11ObjBase *key, CK_ULONG k, const uint8_t *in, uint8_t *out, CK_ULONG length, bool encrypt,
                   bool stripped, CK_ULONG *lengths);

// Whether the token strips the PKCS#1 padding of its decryptions itself:
// a token key on a banking token.
bool DecryptsStripped(const CP11ObjBase &key, CTokenBase *token);

// CKM_RSA_PKCS encryption: the data in pieces of k - 11 bytes and a last
// piece of 0 to k - 12, each a type-2 block.
CK_ULONG RsaPkcsBlockCount(CK_ULONG k, CK_ULONG length);
CK_RV PadRsaPkcsPieces(CK_ULONG k, const uint8_t *data, CK_ULONG length, uint8_t *blocks);
