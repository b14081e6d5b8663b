/*
 * Checks how ParseApdu splits raw command bytes into data and an expected answer length. One table
 * row per accepted form is turned into bytes by cardtest::Hex and compared field by field, while a
 * second list holds byte strings that must give no result at all.
 */
#include <gtest/gtest.h>

#include "CardHost.h"
#include "card/Apdu.h"

using cardtest::Hex;
using emucard::ParseApdu;

namespace {

struct Form {
    const char* name;
    const char* bytes;
    size_t lc;
    // Kept apart from le because a Le byte of 00 and a missing Le both give le 0: 80E62A0100
    // expects true here, the bare four-byte header expects false.
    bool hasLe;
    size_t le;
};

class ApduForms : public testing::TestWithParam<Form> {};

TEST_P(ApduForms, ParsesEachFormTheDriversEmit) {
    const Form& form = GetParam();
    const auto apdu = ParseApdu(Hex(form.bytes));
    ASSERT_TRUE(apdu) << form.name;
    EXPECT_EQ(apdu->data.size(), form.lc) << form.name;
    EXPECT_EQ(apdu->hasLe, form.hasLe) << form.name;
    EXPECT_EQ(apdu->le, form.le) << form.name;
}

INSTANTIATE_TEST_SUITE_P(
    Card, ApduForms,
    testing::Values(Form{"header only", "00A40000", 0, false, 0},
                    Form{"bare header", "80E62A0100", 0, true, 0},
                    Form{"short Le", "80EA000008", 0, true, 8},
                    Form{"short Lc", "00A40000023F00", 2, false, 0},
                    Form{"short Lc and Le", "80FC0200020102 04", 2, true, 4},
                    Form{"extended Le of zero", "002A9080000000", 0, true, 0},
                    Form{"extended Lc", "80D60000000003 AABBCC", 3, false, 0},
                    Form{"extended Lc with short Le", "80D60000000002 AABB 10", 2, true, 0x10},
                    Form{"short Lc with extended Le", "002A8680 02 AABB 000100", 2, true, 0x100}),
    [](const testing::TestParamInfo<Form>& param) {
        std::string name = param.param.name;
        for (auto& c : name) {
            // GoogleTest takes letters, digits and underscores in a parameter's name, so "short Lc
            // and Le" becomes short_Lc_and_Le.
            if (!isalnum(static_cast<unsigned char>(c))) {
                c = '_';
            }
        }
        return name;
    });

TEST(ApduParser, RefusesBytesThatFitNoForm) {
    for (const char* bytes : {"00A4", "00A40000 05 0102", "00A40000 02 3F00 0102", "80D60000 000000 AA",
                              "80D60000 0000"}) {
        EXPECT_FALSE(ParseApdu(Hex(bytes))) << bytes;
    }
}

}  // namespace
