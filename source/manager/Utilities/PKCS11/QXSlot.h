#pragma once

#include <string>

#include "pkcs11/aux_func_list.h"

// What the module reports about one slot and its token, read once, and the
// slot's session, opened on first use and closed with the object.
class QXSlot {
public:
    QXSlot(CK_FUNCTION_LIST *functions);
    ~QXSlot();
    QXSlot(const QXSlot &) = delete;
    QXSlot &operator=(const QXSlot &) = delete;

    // Reads the slot, and its token when one is present.
    void setSlotId(CK_SLOT_ID slotId);
    CK_RV getSessionHandle(CK_SESSION_HANDLE *session);

    CK_SLOT_ID getSlotId() const { return m_slotId; }
    const std::string &getReaderName() const { return m_readerName; }
    const std::string &getManufactureId() const { return m_manufactureId; }
    bool isTokenPresent() const { return m_bTokenPresent; }
    bool isTokenRecognized() const { return m_bTokenRecognized; }
    const std::string &getTokenName() const { return m_tokenName; }
    const std::string &getSerialNumber() const { return m_serialNumber; }
    CK_ULONG getRsaKeyPairMaxSize() const { return m_RsaKeyPairMaxBitsLen; }
    CK_ULONG getRsaKeyPairMinSize() const { return m_RsaKeyPairMinBitsLen; }
    CK_FLAGS getSlotFlags() const { return m_slotFlags; }
    CK_FLAGS getTokenFlags() const { return m_tokenFlags; }
    // The token demands a new user PIN before use.
    bool isNeedChangePassword() const { return (m_tokenFlags & CKF_USER_PIN_TO_BE_CHANGED) != 0; }
    void setIsRefresh(bool refresh) { m_bIsRefresh = refresh; }
    bool isRefresh() const { return m_bIsRefresh; }

private:
    void readToken();

    CK_FUNCTION_LIST *m_pFunc;
    CK_SLOT_ID m_slotId = 0;
    std::string m_readerName;
    std::string m_manufactureId;
    CK_VERSION m_slotHardwareVer{}, m_slotFirmwareVer{};
    CK_FLAGS m_slotFlags = 0;
    bool m_bTokenPresent = false;
    std::string m_tokenName;
    std::string m_serialNumber, m_model, m_time;
    CK_VERSION m_tokenHardwareVer{}, m_tokenFirmwareVer{};
    CK_ULONG m_ulTotalPrvMem = 0, m_ulTotalPubMem = 0, m_ulFreePrvMem = 0, m_ulFreePubMem = 0;
    CK_ULONG m_ulMaxPinLen = 0, m_ulMinPinLen = 0;
    CK_ULONG m_ulMaxRwSessionCount = 0, m_ulRwSessionCount = 0, m_ulMaxSessionCount = 0, m_ulSessionCount = 0;
    CK_FLAGS m_tokenFlags = 0;
    CK_ULONG m_RsaKeyPairMaxBitsLen = 0, m_RsaKeyPairMinBitsLen = 0;
    bool m_bTokenRecognized = false;
    bool m_bIsRefresh = false;
    CK_SESSION_HANDLE m_hSession = 0;
};
