/*
 * Creates hash objects from a table that pairs each digest mechanism with a factory function. Each
 * successful call gives the caller a new object of its own.
 */
#include "session/DigestMechanisms.h"

#include "objects/CMD2Obj.h"
#include "objects/CMD5Obj.h"
#include "objects/CSHA1Obj.h"
#include "objects/CSHA224Obj.h"
#include "objects/CSHA256Obj.h"
#include "objects/CSHA384Obj.h"
#include "objects/CSHA512Obj.h"

namespace {

// Returning the base pointer gives the factories one common signature, which lets them share a
// single function pointer type in the table.
template <typename Digest>
std::unique_ptr<CDigestObj> Make()
{
    return std::make_unique<Digest>();
}

struct DigestMechanism {
    CK_MECHANISM_TYPE mechanism;
    std::unique_ptr<CDigestObj> (*make)();
};

constexpr DigestMechanism kDigestMechanisms[] = {
    {CKM_MD2, Make<CMD2Obj>},       {CKM_MD5, Make<CMD5Obj>},       {CKM_SHA_1, Make<CSHA1Obj>},
    {CKM_SHA256, Make<CSHA256Obj>}, {CKM_SHA224, Make<CSHA224Obj>}, {CKM_SHA384, Make<CSHA384Obj>},
    {CKM_SHA512, Make<CSHA512Obj>},
};

} // namespace

std::unique_ptr<CDigestObj> MakeDigest(CK_MECHANISM_TYPE mechanism)
{
    for (const DigestMechanism &entry : kDigestMechanisms) {
        if (entry.mechanism == mechanism) {
            std::unique_ptr<CDigestObj> digest = entry.make();
            // Init runs here, so callers such as DigestInfoPrefixTable::StartHash can pass the
            // object on already started.
            digest->Init();
            return digest;
        }
    }
    return nullptr;
}
