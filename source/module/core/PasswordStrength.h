#pragma once

// Grades a password by the classes of characters it holds (punctuation and
// blank, digits, upper case, lower case) and its length: -1 weak, 0 medium,
// 1 strong.
constexpr int kPasswordWeak = -1;
constexpr int kPasswordMedium = 0;
constexpr int kPasswordStrong = 1;

int CheckPasswordStrength(const char *password, long length);
