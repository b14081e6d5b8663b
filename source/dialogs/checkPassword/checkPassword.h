#pragma once

#include <cstddef>

// PIN-strength rules of the PIN dialogs. Each takes the PIN's bytes and its
// length; the text need not be zero terminated and is never changed. Pure
// functions: any thread may call them.
//
// The five pattern tests live apart from IntensityCheck, so that a program
// with a rule of its own can link the tests without the framework's rule.

#define PROMPTORY_PIN_API __attribute__((visibility("default")))

// 0 acceptable; -8 no decimal digit or no ASCII letter; -9 one character
// three times in a row. The tests run in that order.
constexpr int kPinAcceptable = 0;
constexpr int kPinLacksDigitOrLetter = -8;
constexpr int kPinThreeInARow = -9;

extern "C" PROMPTORY_PIN_API int IntensityCheck(const char *pin, unsigned long length);

// True when the mixture is missing: no decimal digit, or no ASCII letter.
PROMPTORY_PIN_API bool IsNumAndLetter(const char *pin, unsigned long length);
// True when one character stands three times in a row.
PROMPTORY_PIN_API bool IsContinueThreeChars(const char *pin, unsigned long length);
// True when each character is the previous one plus 1, or each minus 1.
PROMPTORY_PIN_API bool IsSequentialPwd(const char *pin, unsigned long length);
// True when the text is pairs of equal characters whose heads form such a
// sequence.
PROMPTORY_PIN_API bool IsDuplicatedPwd(const char *pin, unsigned long length);
// True when the text holds fewer than three different byte values.
PROMPTORY_PIN_API bool IsLessThreeDiffPwd(const char *pin, unsigned long length);
