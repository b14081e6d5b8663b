#pragma once

#include <cstdint>
#include <string>

#include "pkcs11/varnex_pkcs11.h"

// The transaction documents an application may hand to a banking token's
// signature: XML with the root "T". A display document goes to the token
// whole; of a file document the module sends the texts itself. The bytes
// are read up to the length or a zero byte, whichever comes first; longer
// documents than kMaxTransactionDocument are not documents.
inline constexpr uint64_t kMaxTransactionDocument = 1024 * 1024;

enum TransactionXmlResult : int {
    kTransactionAccepted = 1,
    kTransactionNoEntry = 2,     // the section has no "M"
    kTransactionMalformed = 3,
    kTransactionWrongRoot = 4,
    kTransactionNoSection = 5,   // no "D", or for SM2 no "E"
};

// A display document: T with D, and for the SM2 mechanisms E, whose
// section holds at least one M.
int ParseDisplayDocument(CK_MECHANISM_TYPE mechanism, const char *document, uint64_t length);

// A file document: T with DMBFILE, whose M entries each carry k and v
// texts. *keys and *values are cleared first and get the last k and v
// texts; false for anything else or an empty k or v.
bool ParseFileDocument(const char *document, uint64_t length, std::string *keys, std::string *values);
