#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Certificates/QXCertInfo.h"
#include "QXSlot.h"
#include "core/SecureBuffer.h"

// The manager's model of one inserted token: its own slot reading, its
// certificates, and the PIN and label changes.
class QXToken {
public:
    using CertList = std::vector<std::pair<std::string, std::shared_ptr<const QXCertInfo>>>;

    QXToken(CK_FUNCTION_LIST *functions, AUX_FUNC_LIST *auxFunctions);

    // Reads slot, token and certificates.
    void setSlotId(CK_SLOT_ID slotId);
    QXSlot &getSlot() { return *m_slot; }
    const QXSlot &getSlot() const { return *m_slot; }
    // Keyed "slot-number-type", in the order the module found them.
    const CertList &getCertArray() const { return m_certsArray; }
    std::shared_ptr<const QXCertInfo> getCert(const std::string &key) const;
    void addCert(std::vector<unsigned char> der, const std::string &certType, long certNum);

    // Tries left for the user PIN: 6 without a session, 0 when the module
    // cannot tell.
    long getRetryTimes();
    long changePassword(const SecureBuffer *oldPin, const SecureBuffer *newPin);
    long changeTokenName(const std::string &label);

private:
    void readCerts();
    std::string usageType(CK_SESSION_HANDLE session, const std::vector<CK_BYTE> &id);

    std::unique_ptr<QXSlot> m_slot;
    CK_FUNCTION_LIST *m_pFunc;
    AUX_FUNC_LIST *m_pAuxFunc;
    CertList m_certsArray;
};
