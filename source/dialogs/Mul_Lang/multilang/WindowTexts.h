#pragma once

#include <cstddef>
#include <string>

#include "multilang/KelvoExport.h"

namespace kelvo {

// String ids of the window texts.
enum WindowTextId : unsigned long {
    kTextOk = 1,
    kTextCancel = 2,
    kTextVerifyPrompt = 1010,
    kTextPinLabel = 1011,
    kTextPressOnToken = 1017,
    kTextSoftKeyboard = 2003,
    kTextVerifyTransaction = 2013,
    kTextInOperation = 2022,
    kTextVerifyTitle = 20001,
    kTextPinFrozen = 20002,
    kTextWrongPin = 20003,
    kTextChangeTitle = 20009,
    kTextTransactionWarning = 30005,
    kTextChangeDefaultPin = 31010,
    kTextNewPinsDiffer = 33014,
    kTextNewPinSameAsOld = 33015,
    kTextPinLengthRange = 33035,
    kTextOldPinLabel = 200011,
    kTextNewPinLabel = 200012,
    kTextConfirmLabel = 200013,
    kTextChangeWrongPin = 200015,
    kTextChangePinFrozen = 200016,
    kTextPinTooSimple = 200018,
    kTextSetPinWelcome = 200021,
};

struct WindowTextDefault {
    unsigned long id;
    const char *english;
    int integerPlaceholders; // how many integers the caller fills in
};

KELVO_API extern const WindowTextDefault kWindowTexts[];
KELVO_API extern const size_t kWindowTextCount;

// The built-in English text of an id, or null for an id no window uses.
KELVO_API const char *EnglishWindowText(unsigned long id);

// The text of an id in a language (2052, 1028 or 1033), read from the
// language files in the given directory the way the windows read it, with
// the English text standing in.
KELVO_API std::string LookupWindowText(const std::string &resourceDir, unsigned long langId, unsigned long id);

} // namespace kelvo
