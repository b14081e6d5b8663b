/*
 * Reads the certificates of one slot's token and carries out PIN and label changes on it.
 * setSlotId comes first: it creates the slot object, whose single session serves certificate
 * reading, the retry count and the PIN change. Certificates are collected in one search, then each
 * is classified by a second search for its public key and stored under a text key. Module results
 * are translated into the manager's own codes.
 */
#include "QXToken.h"

#include "ResultCodes.h"

namespace {

// Reads the attributes of one object with the two-call form: lengths first,
// then values.
bool ReadAttributes(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                    std::vector<CK_ATTRIBUTE_TYPE> types, std::vector<std::vector<CK_BYTE>> &values)
{
    // With a null pValue the first call just writes each needed length into ulValueLen.
    std::vector<CK_ATTRIBUTE> tmpl;
    for (CK_ATTRIBUTE_TYPE type : types)
        tmpl.push_back({type, nullptr, 0});
    if (f->C_GetAttributeValue(session, object, tmpl.data(), tmpl.size()) != CKR_OK)
        return false;
    values.assign(types.size(), {});
    for (size_t i = 0; i < tmpl.size(); ++i) {
        // This marker is the largest CK_ULONG, not a length, and must not reach resize.
        if (tmpl[i].ulValueLen == CK_UNAVAILABLE_INFORMATION)
            return false;
        values[i].resize(tmpl[i].ulValueLen);
        // values already has its full size, so the buffers stay in place until the second call
        // fills them.
        tmpl[i].pValue = values[i].data();
    }
    return f->C_GetAttributeValue(session, object, tmpl.data(), tmpl.size()) == CKR_OK;
}

// Results not listed here fall into the general failure code, so a new module code needs its own
// case to be told apart.
long SetPinResult(CK_RV rv)
{
    switch (rv) {
    case CKR_OK: return keystead::kResultSuccess;
    case CKR_PIN_INCORRECT: return keystead::kResultWrongPin;
    case CKR_CANCEL: return keystead::kResultCancelledOrNotWritten;
    case CKR_PIN_LOCKED: return keystead::kResultPinLocked;
    case CKR_VENDOR_TOKEN_TIMEOUT: return keystead::kResultTimedOut;
    case CKR_DEVICE_ERROR: return keystead::kResultDeviceRemoved;
    case CKR_PIN_INVALID: return keystead::kResultPinInvalid;
    default: return keystead::kResultOtherFailure;
    }
}

} // namespace

QXToken::QXToken(CK_FUNCTION_LIST *functions, AUX_FUNC_LIST *auxFunctions)
    : m_pFunc(functions), m_pAuxFunc(auxFunctions)
{
}

void QXToken::setSlotId(CK_SLOT_ID slotId)
{
    // Old certificates go first, so a slot whose certificates cannot be read ends up with an empty
    // list, not the previous token's.
    m_certsArray.clear();
    // Replacing the slot object also closes the session the old one had opened.
    m_slot = std::make_unique<QXSlot>(m_pFunc);
    m_slot->setSlotId(slotId);
    readCerts();
}

std::shared_ptr<const QXCertInfo> QXToken::getCert(const std::string &key) const
{
    for (const auto &[k, cert] : m_certsArray)
        if (k == key)
            return cert;
    return nullptr;
}

void QXToken::addCert(std::vector<unsigned char> der, const std::string &certType, long certNum)
{
    // For slot 1, the second certificate and type "sig", the key is "1-2-sig"; getCert needs
    // exactly this text.
    std::string key = std::to_string(m_slot->getSlotId()) + "-" + std::to_string(certNum) + "-" + certType;
    m_certsArray.emplace_back(std::move(key), std::make_shared<QXCertInfo>(std::move(der), certType, certNum));
}

void QXToken::readCerts()
{
    CK_SESSION_HANDLE session = 0;
    if (!m_pFunc || m_slot->getSessionHandle(&session) != CKR_OK)
        return;
    struct Found {
        std::vector<CK_BYTE> value, id;
    };
    // Gathered before classifying, because a PKCS#11 session allows one object search at a time
    // and usageType starts its own on this session.
    std::vector<Found> found;
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_BBOOL onToken = CK_TRUE;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &onToken, sizeof onToken}};
    if (m_pFunc->C_FindObjectsInit(session, tmpl, 2) == CKR_OK) {
        CK_OBJECT_HANDLE object = 0;
        CK_ULONG count = 0;
        // Takes one handle per call; a count of 0 marks the end of the matches.
        while (m_pFunc->C_FindObjects(session, &object, 1, &count) == CKR_OK && count == 1) {
            std::vector<std::vector<CK_BYTE>> values;
            if (!ReadAttributes(m_pFunc, session, object, {CKA_ID, CKA_VALUE}, values))
                break;
            // values follows the order of the requested types: index 0 is CKA_ID, index 1 the
            // certificate itself.
            found.push_back({std::move(values[1]), std::move(values[0])});
        }
    }
    // Ends this search, without which the C_FindObjectsInit in usageType would be refused.
    m_pFunc->C_FindObjectsFinal(session);
    // Numbers start at 1 and follow the order in which the module returned the certificates.
    long number = 1;
    for (Found &cert : found)
        addCert(std::move(cert.value), usageType(session, cert.id), number++);
}

// "sig" only for a certificate whose public key does not encrypt; every doubt
// reads as an exchange certificate.
std::string QXToken::usageType(CK_SESSION_HANDLE session, const std::vector<CK_BYTE> &id)
{
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    // The template's pValue is not const, so the id is copied. The same id links the certificate
    // to its public key.
    std::vector<CK_BYTE> idCopy = id;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, idCopy.data(), idCopy.size()}};
    std::string type = "exh";
    if (m_pFunc->C_FindObjectsInit(session, tmpl, 2) == CKR_OK) {
        CK_OBJECT_HANDLE key = 0;
        CK_ULONG count = 0;
        std::vector<std::vector<CK_BYTE>> values;
        // A single CKA_ENCRYPT byte of 0 gives "sig"; a byte of 1, no matching key or a failed
        // read leaves "exh".
        if (m_pFunc->C_FindObjects(session, &key, 1, &count) == CKR_OK && count == 1 &&
            ReadAttributes(m_pFunc, session, key, {CKA_ENCRYPT}, values) && values[0].size() == 1 &&
            values[0][0] == 0)
            type = "sig";
    }
    m_pFunc->C_FindObjectsFinal(session);
    return type;
}

// Answers 6 when no session can be had, and 0 when there is a session but the module offers no
// retry function.
long QXToken::getRetryTimes()
{
    CK_SESSION_HANDLE session = 0;
    if (!m_slot || m_slot->getSessionHandle(&session) != CKR_OK)
        return 6;
    CK_ULONG tries = 0;
    if (m_pAuxFunc && m_pAuxFunc->E_GetPinRetryCount)
        m_pAuxFunc->E_GetPinRetryCount(session, CKU_USER, &tries);
    return static_cast<long>(tries);
}

long QXToken::changePassword(const SecureBuffer *oldPin, const SecureBuffer *newPin)
{
    CK_SESSION_HANDLE session = 0;
    // getSessionHandle also fails on a null function list, and the slot was given the same one, so
    // m_pFunc can be used below.
    if (!oldPin || !newPin || !m_slot || m_slot->getSessionHandle(&session) != CKR_OK)
        return keystead::kResultNoSession;
    // C_SetPIN takes pointers to non-const data, so it works on local copies instead of the
    // caller's const objects.
    SecureBuffer oldCopy = *oldPin, newCopy = *newPin;
    return SetPinResult(m_pFunc->C_SetPIN(session, oldCopy.data(), oldCopy.size(), newCopy.data(), newCopy.size()));
}

// Addresses the token by slot id and opens no session. A missing function, a missing slot and a
// refused call all give the same code. The label is passed as a C string, so it ends at the first
// zero byte.
long QXToken::changeTokenName(const std::string &label)
{
    if (!m_pAuxFunc || !m_pAuxFunc->E_SetTokenLabel || !m_slot)
        return keystead::kResultCancelledOrNotWritten;
    return m_pAuxFunc->E_SetTokenLabel(m_slot->getSlotId(), 0, 0, 0, label.c_str()) == CKR_OK
               ? keystead::kResultSuccess
               : keystead::kResultCancelledOrNotWritten;
}
