/*
 * Turns card status words into PKCS#11 results and token PIN flags. StatusWordToRv walks one
 * ordered rule table, where a rule counts only if the word, the card family and the caller's
 * scopes all fit. UpdatePinFlags is independent of that table and reads the PIN status words
 * directly.
 */
#include "drivers/StatusWords.h"

#include <array>

namespace {

enum FamilyMask : uint8_t {
    kFirstModel = 1,
    kBanking = 2,
    kBoth = kFirstModel | kBanking,
};

// sw must have no bits outside mask, or the comparison could not succeed.
struct StatusRule {
    uint16_t sw;
    uint16_t mask; // bits of sw that must match
    uint32_t scope; // kScopeNone: every command
    uint8_t families;
    CK_RV rv;
};

// First match wins, so the exact 63C0 and 63C1 rows come before 63Cx.
constexpr std::array kRules{
    StatusRule{0x9000, 0xFFFF, kScopeNone, kBoth, CKR_OK},
    StatusRule{0x63C0, 0xFFFF, kScopePin, kFirstModel, CKR_PIN_LOCKED},
    StatusRule{0x63C0, 0xFFFF, kScopePin, kBanking, CKR_PIN_INCORRECT},
    StatusRule{0x63C0, 0xFFF0, kScopePin, kBoth, CKR_PIN_INCORRECT},
    StatusRule{0x6983, 0xFFFF, kScopePin, kBoth, CKR_PIN_LOCKED},
    StatusRule{0x6400, 0xFFFF, kScopePinExpiry, kBanking, CKR_PIN_EXPIRED},
    StatusRule{0x9001, 0xFFFF, kScopeRecordWrite, kBanking, CKR_OK},
    StatusRule{0x6A83, 0xFFFF, kScopeRecordWrite, kBanking, CKR_OK},
    StatusRule{0x6F87, 0xFFFF, kScopeTokenTimeout, kBanking, CKR_VENDOR_TOKEN_TIMEOUT},
    StatusRule{0x6F89, 0xFFFF, kScopeCancel, kBanking, CKR_CANCEL},
    StatusRule{0x6982, 0xFFFF, kScopeSecurity, kBoth, CKR_USER_NOT_LOGGED_IN},
    StatusRule{0x6A80, 0xFFFF, kScopeWrongData, kBoth, CKR_ARGUMENTS_BAD},
    StatusRule{0x9090, 0xFFFF, kScopeAlgorithm, kBoth, CKR_KEY_FUNCTION_NOT_PERMITTED},
};

} // namespace

CK_RV StatusWordToRv(uint16_t sw, DriverFamily family, uint32_t scopes, CK_RV genericError)
{
    const uint8_t familyBit = family == DriverFamily::FirstModel ? kFirstModel : kBanking;
    // For 63C5 with kScopePin, the exact 63C0 rows fail, and the row with mask FFF0 reduces the
    // word to 63C0 and gives CKR_PIN_INCORRECT. Without kScopePin the same word ends as
    // genericError, so callers must name the scopes whose meanings apply to their command.
    for (const StatusRule &rule : kRules) {
        if ((sw & rule.mask) != rule.sw || (rule.families & familyBit) == 0)
            continue;
        if (rule.scope != kScopeNone && (rule.scope & scopes) == 0)
            continue;
        return rule.rv;
    }
    return genericError;
}

// Only the three flags of the chosen PIN are replaced; those of the other PIN and the rest of
// flags pass through.
CK_FLAGS UpdatePinFlags(CK_FLAGS flags, bool soPin, uint16_t sw)
{
    const CK_FLAGS countLow = soPin ? CKF_SO_PIN_COUNT_LOW : CKF_USER_PIN_COUNT_LOW;
    const CK_FLAGS finalTry = soPin ? CKF_SO_PIN_FINAL_TRY : CKF_USER_PIN_FINAL_TRY;
    const CK_FLAGS locked = soPin ? CKF_SO_PIN_LOCKED : CKF_USER_PIN_LOCKED;
    const CK_FLAGS all = countLow | finalTry | locked;

    if (sw == kSwSuccess)
        return flags & ~all;
    if (sw == 0x63C0 || sw == 0x6983)
        return (flags & ~all) | locked;
    if (sw == 0x63C1)
        return (flags & ~all) | countLow | finalTry;
    // Must come after the exact 63C0 and 63C1 tests, which this mask would also match. 63C2, two
    // tries left, sets just the count-low flag.
    if ((sw & 0xFFF0) == 0x63C0)
        return (flags & ~all) | countLow;
    // A word that says nothing about the tries, such as a transport failure, leaves the last known
    // state in place.
    return flags;
}
