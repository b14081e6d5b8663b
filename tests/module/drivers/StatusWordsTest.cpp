// The status word -> CK_RV table of the drivers.
#include <gtest/gtest.h>

#include "drivers/StatusWords.h"

namespace {

// Checks two mappings through tables: a card's status word to a PKCS#11 return code, and the
// token's PIN flags before a status word to those after it. Every row runs as its own test case
// with a single call, so rows do not depend on one another. The first mapping also takes the
// driver family and the scopes the command accepts, because the same word can mean different
// things to different commands and cards.
constexpr auto K7 = DriverFamily::FirstModel;
constexpr auto Bank = DriverFamily::Banking;
// Every scope bit set. A row that still expects its generic error shows that the word has no
// meaning for that family, whatever the command allows.
constexpr uint32_t kAll = 0xFFFFFFFF;

struct Row {
    uint16_t sw;
    DriverFamily family;
    uint32_t scopes;
    // The fallback handed in by the command, returned when no mapping applies.
    CK_RV generic;
    CK_RV expected;
};

// GoogleTest finds this by argument lookup and uses it to describe a failing row, instead of
// dumping the struct's bytes. The hex setting stays on for the scopes as well.
void PrintTo(const Row &r, std::ostream *os)
{
    *os << std::hex << "sw " << r.sw << (r.family == K7 ? " first model" : " banking") << " scopes " << r.scopes;
}

class StatusWordTable : public ::testing::TestWithParam<Row> {};

TEST_P(StatusWordTable, Maps)
{
    const Row &r = GetParam();
    EXPECT_EQ(StatusWordToRv(r.sw, r.family, r.scopes, r.generic), r.expected);
}

// The last digit of 63Cx is the number of tries left, so 63CA and 63CF are still a wrong PIN. 6400
// becomes an expired PIN for the banking family with the expiry scope, while the first model falls
// back to the generic error even with every scope. 9001 counts as success for a record write, but
// under the PIN scope alone it gives the generic error.
INSTANTIATE_TEST_SUITE_P(Rows, StatusWordTable, ::testing::Values(
    Row{0x9000, K7, kScopeNone, CKR_DEVICE_ERROR, CKR_OK},
    Row{0x9000, Bank, kScopeNone, CKR_DEVICE_ERROR, CKR_OK},
    // 63C0: locked on the first model, a wrong PIN on the banking model.
    Row{0x63C0, K7, kScopePin, CKR_PIN_INCORRECT, CKR_PIN_LOCKED},
    Row{0x63C0, Bank, kScopePin, CKR_PIN_INCORRECT, CKR_PIN_INCORRECT},
    Row{0x63C1, K7, kScopePin, CKR_GENERAL_ERROR, CKR_PIN_INCORRECT},
    Row{0x63CA, Bank, kScopePin, CKR_GENERAL_ERROR, CKR_PIN_INCORRECT},
    Row{0x63CF, K7, kScopePin, CKR_GENERAL_ERROR, CKR_PIN_INCORRECT},
    Row{0x6983, K7, kScopePin, CKR_PIN_INCORRECT, CKR_PIN_LOCKED},
    Row{0x6983, Bank, kScopePin, CKR_PIN_INCORRECT, CKR_PIN_LOCKED},
    Row{0x6400, Bank, kScopePin | kScopePinExpiry, CKR_PIN_INCORRECT, CKR_PIN_EXPIRED},
    Row{0x6400, K7, kAll, CKR_PIN_INCORRECT, CKR_PIN_INCORRECT},
    // 6F87 is a time-out only for the banking drivers.
    Row{0x6F87, Bank, kScopeTokenTimeout, CKR_DEVICE_ERROR, CKR_VENDOR_TOKEN_TIMEOUT},
    Row{0x6F87, K7, kAll, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
    Row{0x6F89, Bank, kScopeCancel, CKR_DEVICE_ERROR, CKR_CANCEL},
    Row{0x6982, K7, kScopeSecurity, CKR_DEVICE_ERROR, CKR_USER_NOT_LOGGED_IN},
    Row{0x6982, Bank, kScopeSecurity, CKR_DEVICE_ERROR, CKR_USER_NOT_LOGGED_IN},
    Row{0x6A80, K7, kScopeWrongData, CKR_DEVICE_ERROR, CKR_ARGUMENTS_BAD},
    Row{0x9090, Bank, kScopeAlgorithm, CKR_DEVICE_ERROR, CKR_KEY_FUNCTION_NOT_PERMITTED},
    Row{0x9001, Bank, kScopeRecordWrite, CKR_DEVICE_ERROR, CKR_OK},
    Row{0x6A83, Bank, kScopeRecordWrite, CKR_DEVICE_ERROR, CKR_OK},
    // A word outside the command's scopes is the command's own error.
    Row{0x6982, K7, kScopePin, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
    Row{0x63C2, Bank, kScopeNone, CKR_GENERAL_ERROR, CKR_GENERAL_ERROR},
    Row{0x9001, Bank, kScopePin, CKR_PIN_INCORRECT, CKR_PIN_INCORRECT},
    Row{0x6A82, K7, kAll, CKR_TOKEN_NOT_RECOGNIZED, CKR_TOKEN_NOT_RECOGNIZED},
    // The transmit layer's own words are failures, never success.
    Row{0xFFFF, Bank, kAll, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
    Row{0xFFFE, K7, kAll, CKR_GENERAL_ERROR, CKR_GENERAL_ERROR},
    Row{0xFFFD, Bank, kAll, CKR_PIN_INCORRECT, CKR_PIN_INCORRECT}));

struct FlagRow {
    // Chooses which role's three flags may change; the other role's flags must come through
    // untouched.
    bool so;
    uint16_t sw;
    CK_FLAGS before;
    CK_FLAGS after;
};

class PinFlagTable : public ::testing::TestWithParam<FlagRow> {};

TEST_P(PinFlagTable, Updates)
{
    const FlagRow &r = GetParam();
    EXPECT_EQ(UpdatePinFlags(r.before, r.so, r.sw), r.after);
}

constexpr CK_FLAGS kUserAll = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
constexpr CK_FLAGS kSoAll = CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED;

// The role's flags are rebuilt from the word, not added to. 63C1 on a locked PIN drops the lock
// and sets count-low and final-try, while 63C0 and 6983 leave just the lock. 9000 clears the
// role's three flags, and a word that says nothing about tries, such as 6A80, changes nothing.
INSTANTIATE_TEST_SUITE_P(Rows, PinFlagTable, ::testing::Values(
    FlagRow{false, 0x63CA, 0, CKF_USER_PIN_COUNT_LOW},
    FlagRow{false, 0x9000, CKF_USER_PIN_COUNT_LOW | kSoAll, kSoAll},
    FlagRow{false, 0x63C1, CKF_USER_PIN_LOCKED, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY},
    FlagRow{false, 0x63C0, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_LOCKED},
    FlagRow{false, 0x6983, kUserAll, CKF_USER_PIN_LOCKED},
    FlagRow{true, 0x63C3, CKF_USER_PIN_LOCKED, CKF_USER_PIN_LOCKED | CKF_SO_PIN_COUNT_LOW},
    FlagRow{true, 0x9000, kSoAll | kUserAll, kUserAll},
    FlagRow{false, 0x6A80, CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_FINAL_TRY}));

} // namespace
