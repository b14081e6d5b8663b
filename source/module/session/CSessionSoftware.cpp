// Which operations of a session run in the module's software alone.
#include "objects/CTokenCipherKeyObj.h"
#include "session/CSession.h"
#include "session/CipherMechanisms.h"
#include "session/SessionOperations.h"

namespace {

bool IsSessionSoftwareKey(const CP11ObjBase *key)
{
    // A CTokenCipherKeyObj is ruled out even when it is a session object; a null key gives false.
    return key && !key->IsTokenObject() && !dynamic_cast<const CTokenCipherKeyObj *>(key);
}

} // namespace

// An inactive operation gives false, and so does one without a case here, such as verification. A
// cipher mechanism with no table row or of the SM2 family also counts as not software.
bool CSession::RunsInSoftware(uint64_t operation) const
{
    if (!IsActive(operation))
        return false;
    switch (operation) {
    case kOpDigest:
        return true;
    case kOpSign:
        return signInSoftware_ && IsSessionSoftwareKey(signKey_.get());
    case kOpEncrypt:
    case kOpDecrypt: {
        const CipherMechanism *row = FindCipherMechanism(cryptMechanism_.Type());
        return row && row->family != CipherFamily::Sm2 && IsSessionSoftwareKey(cryptKey_.get());
    }
    default:
        return false;
    }
}
