// Certificate texts and the key-size marker on OpenSSL-made certificates.
#include <gtest/gtest.h>

#include "Certificates/QXCertInfo.h"
#include "TestCertificates.h"

namespace {

QXCertInfo Info(const TestCertificate &cert)
{
    return QXCertInfo(cert.Der(), "sig", 1);
}

// The later of the CN and O entries wins, whichever kind it is: in the second row O=Last follows
// CN=Alice and is shown. C and OU do not count, so the third row gives an empty text.
TEST(CertInfo, SubjectNameIsTheLastCommonOrOrganizationName)
{
    struct Case {
        std::vector<std::pair<std::string, std::string>> subject;
        std::string shown;
    } cases[] = {
        {{{"C", "CN"}, {"O", "Bank"}, {"CN", "Alice"}}, "Alice"},
        {{{"CN", "Alice"}, {"O", "First"}, {"OU", "Unit"}, {"O", "Last"}}, "Last"},
        {{{"C", "CN"}, {"OU", "Unit"}}, ""},
    };
    for (const Case &c : cases) {
        TestCertificate cert;
        cert.subject = c.subject;
        EXPECT_EQ(Info(cert).getSubjectName(), c.shown);
    }
    EXPECT_EQ(Info(TestCertificate{}).getIssureName(), "Test CA");
}

TEST(CertInfo, DatesSerialsAndKeyMarkers)
{
    TestCertificate cert;
    // A two-digit year from 50 on belongs to the 1900s and one below to the 2000s, so these are
    // the outermost years: 50 gives 1950 and 49 gives 2049. Month and day are shown without
    // leading zeros.
    cert.notBefore = "500101000000Z";
    cert.notAfter = "491231235959Z";
    QXCertInfo info = Info(cert);
    EXPECT_EQ(info.getNotBefore(), "1950-1-1");
    EXPECT_EQ(info.getNotAfter(), "2049-12-31");
    EXPECT_EQ(info.getSerialNumber(), "0A1B");
    EXPECT_EQ(info.getCertModule(), "256");
    EXPECT_TRUE(info.isDecoded());

    TestCertificate later;
    // A year past 2049 needs the four-digit form.
    later.notAfter = "20601231235959Z";
    // Serial zero must show as "0", not as an empty text.
    later.serial = 0;
    later.keyType = "SM2";
    QXCertInfo sm2 = Info(later);
    EXPECT_EQ(sm2.getNotAfter(), "2060-12-31");
    EXPECT_EQ(sm2.getSerialNumber(), "0");
    EXPECT_EQ(sm2.getCertModule(), "65");

    TestCertificate p256;
    p256.keyType = "EC";
    EXPECT_EQ(Info(p256).getCertModule(), "0");
    TestCertificate rsa1024;
    rsa1024.rsaBits = 1024;
    // For RSA the marker is the modulus length in bytes: 1024 / 8 = 128. SM2 shows 65 above, and
    // another curve shows 0.
    EXPECT_EQ(Info(rsa1024).getCertModule(), "128");
}

// The token writes the date bytes: what does not read as a date shows none.
TEST(CertInfo, DatesThatAreNotDatesShowNothing)
{
    // The slash is the character just before '0', so it catches a digit check with a wrong lower
    // bound. The rows with 00 and 32 in the day place go just outside the range of days.
    struct Case {
        int type;
        const char *bytes;
        std::string shown;
    } cases[] = {
        {V_ASN1_UTCTIME, "491231235959Z", "2049-12-31"},
        {V_ASN1_UTCTIME, "4/1231235959Z", ""},
        {V_ASN1_UTCTIME, "49123/235959Z", ""},
        {V_ASN1_UTCTIME, "491200235959Z", ""},
        {V_ASN1_UTCTIME, "491232235959Z", ""},
        {V_ASN1_GENERALIZEDTIME, "2060123/235959Z", ""},
        {V_ASN1_GENERALIZEDTIME, "20601231235959Z", "2060-12-31"},
    };
    for (const Case &c : cases) {
        ASN1_STRING *time = ASN1_STRING_type_new(c.type);
        ASSERT_EQ(ASN1_STRING_set(time, c.bytes, -1), 1);
        // A start value other than empty proves that getUTCTime clears the text when it refuses a
        // date.
        std::string shown = "unset";
        QXCertInfo::getUTCTime(time, shown);
        EXPECT_EQ(shown, c.shown) << c.bytes;
        ASN1_STRING_free(time);
    }
}

TEST(CertInfo, UndecodableBytesGiveEmptyTexts)
{
    // Well-formed DER, a sequence holding one integer, but no certificate. The type given to the
    // constructor is still returned.
    QXCertInfo info({0x30, 0x03, 0x02, 0x01, 0x05}, "exh", 2);
    EXPECT_FALSE(info.isDecoded());
    EXPECT_EQ(info.getSubjectName(), "");
    EXPECT_EQ(info.getSerialNumber(), "");
    EXPECT_EQ(info.getNotAfter(), "");
    EXPECT_EQ(info.getCertModule(), "0");
    EXPECT_EQ(info.getCertType(), "exh");
}

} // namespace
