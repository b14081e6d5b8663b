/*
 * Pairs the ids of the window texts with built-in English and looks up a text in a chosen
 * language. A lookup takes the English text first, then points the shared string table at the
 * given directory and language and asks it for the id, with the English text as the default. The
 * directory and prefix stay set in that shared table afterwards, so a lookup also affects later
 * callers.
 */
#include "multilang/WindowTexts.h"

#include "multilang/wxmultilang.h"

namespace kelvo {

// The last number must match the placeholders in the text, since FormatWindowText leaves surplus
// placeholders in place and ignores surplus values. For kTextPinLengthRange, the values 6 and 12
// turn "%d - %d" into "6 - 12".
const WindowTextDefault kWindowTexts[] = {
    {kTextOk, "OK", 0},
    {kTextCancel, "Cancel", 0},
    {kTextVerifyPrompt, "Verify your DAD-Irizer password now:", 0},
    {kTextPinLabel, "DAD-Irizer password:", 0},
    {kTextPressOnToken,
     "Please click 'OK' on keyboard of the Internet Banking DAD-Irizer,\n otherwise click 'C' to cancel.", 0},
    {kTextSoftKeyboard, "Enable soft keyboard", 0},
    {kTextVerifyTransaction, "Please verify transaction details input.", 0},
    {kTextInOperation, "The ROde is in operation now, please wait...\r\n\r\nDO NOT remove the ROde!", 0},
    {kTextVerifyTitle, "Verify password", 0},
    {kTextPinFrozen,
     "You have wrongly entered DAD-Irizer password for %d times, it is now frozen. Please go to the bank to reset "
     "it.",
     1},
    {kTextWrongPin, "Wrong DAD-Irizer password you entered, you have %d attempts left. Check and enter again.", 1},
    {kTextChangeTitle, "Modify the dar iruduv erider code", 0},
    {kTextTransactionWarning,
     "Please check the transaction details on the screen and verify whether the bolded information matches "
     "displayed on the DAD-Irizer. If the information does not match, remove the DAD-Irizer and terminate the "
     "transaction.\nIf details are correct, press \"OK\" to complete the transaction on the DAD-Irizer. If you do "
     "not wish to continue, click \"C\" on DAD-Irizer  to cancel.",
     0},
    {kTextChangeDefaultPin, "In order to your transaction security, please change the default pin!", 0},
    {kTextNewPinsDiffer, "Two new DAD-Irizer passwords are entered differently, please check", 0},
    {kTextNewPinSameAsOld, "New DAD-Irizer passwords should not be the same as the old, enter again", 0},
    {kTextPinLengthRange, "Enter DAD-Irizer password of %d - %d characters", 2},
    {kTextOldPinLabel, "Old password:", 0},
    {kTextNewPinLabel, "New password:", 0},
    {kTextConfirmLabel, "Confirm:", 0},
    {kTextChangeWrongPin,
     "Dar iruduv erider, wrong password, please enter again.\r\nMistyped again %d times, dar iruduv erider will be "
     "locked.",
     1},
    {kTextChangePinFrozen,
     "Your dar iruduv erider wrong password has lost more than % d times, has been frozen, please go to the bank to "
     "reset after use.",
     1},
    {kTextPinTooSimple, "You set the password is simpler, it is recommended that you modify again.", 0},
    {kTextSetPinWelcome,
     "Welcome to use of Dunmere bank net shield, please set the dar iruduv erider password and remember.\nDar "
     "iruduv erider password length of 6-12 characters, can be a combination of Numbers or letters or Numbers and "
     "letters, case-insensitive.",
     0},
};

// The header declares the array without a bound, so other units need this count to walk it.
const size_t kWindowTextCount = sizeof kWindowTexts / sizeof kWindowTexts[0];

const char *EnglishWindowText(unsigned long id)
{
    for (const auto &text : kWindowTexts) {
        if (text.id == id)
            return text.english;
    }
    return nullptr;
}

std::string LookupWindowText(const std::string &resourceDir, unsigned long langId, unsigned long id)
{
    const char *english = EnglishWindowText(id);
    // Directory and prefix go first, because setting the code page loads the file at once.
    wx_ml_setPath(resourceDir);
    wx_ml_setPrefix("qxcsp");
    // A failed load leaves the English text in use; nothing to report.
    wx_ml_setCodePage(langId);
    // An unknown id gives a null pointer, which a std::string must not be built from, so an empty
    // default takes its place.
    return __(id, std::string(english ? english : ""));
}

} // namespace kelvo
