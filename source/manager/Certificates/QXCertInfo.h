#pragma once

#include <string>
#include <vector>

struct asn1_string_st;
struct X509_name_st;

// The texts the manager shows for one certificate read from a token,
// decoded once from its DER bytes. DER that does not decode leaves every
// text empty and the key-size marker 0.
class QXCertInfo {
public:
    QXCertInfo(std::vector<unsigned char> der, std::string certType, long certNum);

    const std::string &getSerialNumber() const { return m_serialNumber; }
    const std::string &getSubjectName() const { return m_subjectName; }
    const std::string &getIssureName() const { return m_issureName; }
    const std::string &getNotBefore() const { return m_notBefore; }
    const std::string &getNotAfter() const { return m_notAfter; }
    const std::string &getCertType() const { return m_isEncrypt; }
    long getCertNum() const { return m_certNum; }
    const std::vector<unsigned char> &getCertData() const { return m_certData; }
    // The key-size marker as decimal text; "65" marks a key that the
    // certificate panel cannot show (SM2).
    std::string getCertModule() const { return std::to_string(moduleLen); }
    bool isDecoded() const { return m_decoded; }

    // The last commonName or organizationName entry of the name.
    static void getX509Name(const X509_name_st *name, std::string &out);
    // "%d-%d-%d" of a UTCTime or GeneralizedTime value; empty when it does
    // not read as a date.
    static void getUTCTime(const asn1_string_st *time, std::string &out);

private:
    std::vector<unsigned char> m_certData;
    std::string m_serialNumber;
    std::string m_subjectName, m_issureName;
    std::string m_notBefore, m_notAfter;
    int moduleLen = 0;
    std::string m_isEncrypt;
    long m_certNum;
    bool m_decoded = false;
};
