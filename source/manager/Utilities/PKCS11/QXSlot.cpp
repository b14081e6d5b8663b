/*
 * Takes a snapshot of a slot and its token through the PKCS#11 function list, and keeps one
 * session for later calls. setSlotId fills the slot fields and goes on to readToken if a token is
 * present; the getters then serve stored values without asking the module again.
 */
#include "QXSlot.h"

namespace {

// PKCS#11 text fields have a fixed width and no terminator, so the length comes from the array
// type. Padding is kept: a 32-byte label always gives 32 characters.
template <size_t N>
std::string Field(const CK_UTF8CHAR (&bytes)[N])
{
    return std::string(reinterpret_cast<const char *>(bytes), N);
}

} // namespace

QXSlot::QXSlot(CK_FUNCTION_LIST *functions) : m_pFunc(functions) {}

QXSlot::~QXSlot()
{
    // Every refresh makes new slot objects: their sessions must not pile up
    // in the module.
    if (m_hSession != 0 && m_pFunc)
        m_pFunc->C_CloseSession(m_hSession);
}

void QXSlot::setSlotId(CK_SLOT_ID slotId)
{
    m_slotId = slotId;
    // Without a function list the object carries just the id, which QXSlotMgr uses for slots it
    // does not know.
    if (!m_pFunc)
        return;
    CK_SLOT_INFO info{};
    if (m_pFunc->C_GetSlotInfo(slotId, &info) != CKR_OK)
        return;
    m_readerName = Field(info.slotDescription);
    m_manufactureId = Field(info.manufacturerID);
    m_slotHardwareVer = info.hardwareVersion;
    m_slotFirmwareVer = info.firmwareVersion;
    m_slotFlags = info.flags;
    if (info.flags & CKF_TOKEN_PRESENT) {
        m_bTokenPresent = true;
        readToken();
    }
}

void QXSlot::readToken()
{
    // Stays false if C_GetTokenInfo fails, so a token can be present yet not recognized.
    m_bTokenRecognized = false;
    CK_TOKEN_INFO info{};
    if (m_pFunc->C_GetTokenInfo(m_slotId, &info) != CKR_OK)
        return;
    m_tokenName = Field(info.label);
    m_serialNumber = Field(info.serialNumber);
    m_model = Field(info.model);
    m_time = Field(info.utcTime);
    m_tokenHardwareVer = info.hardwareVersion;
    m_tokenFirmwareVer = info.firmwareVersion;
    m_ulTotalPrvMem = info.ulTotalPrivateMemory;
    m_ulTotalPubMem = info.ulTotalPublicMemory;
    m_ulFreePrvMem = info.ulFreePrivateMemory;
    m_ulFreePubMem = info.ulFreePublicMemory;
    m_ulMaxPinLen = info.ulMaxPinLen;
    m_ulMinPinLen = info.ulMinPinLen;
    m_ulMaxRwSessionCount = info.ulMaxRwSessionCount;
    m_ulRwSessionCount = info.ulRwSessionCount;
    m_ulMaxSessionCount = info.ulMaxSessionCount;
    m_ulSessionCount = info.ulSessionCount;
    m_tokenFlags = info.flags;
    m_bTokenRecognized = true;
    CK_MECHANISM_INFO mechanism{};
    if (m_pFunc->C_GetMechanismInfo(m_slotId, CKM_RSA_PKCS_KEY_PAIR_GEN, &mechanism) == CKR_OK) {
        m_RsaKeyPairMinBitsLen = mechanism.ulMinKeySize;
        m_RsaKeyPairMaxBitsLen = mechanism.ulMaxKeySize;
    } else {
        // Without mechanism data the key size range is taken as 512 to 2048 bits.
        m_RsaKeyPairMinBitsLen = 512;
        m_RsaKeyPairMaxBitsLen = 2048;
    }
}

CK_RV QXSlot::getSessionHandle(CK_SESSION_HANDLE *session)
{
    if (!session)
        return CKR_ARGUMENTS_BAD;
    if (!m_pFunc)
        return CKR_GENERAL_ERROR;
    // Handle 0 means no session is open yet; later calls hand out the same one.
    if (m_hSession == 0) {
        CK_RV rv = m_pFunc->C_OpenSession(m_slotId, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr,
                                          &m_hSession);
        if (rv != CKR_OK) {
            // Back to 0, so the next call tries again and the destructor closes nothing.
            m_hSession = 0;
            return rv;
        }
    }
    *session = m_hSession;
    return CKR_OK;
}
