#pragma once

// Logs one warning line of the process services. Each line is formatted in a
// buffer of its own: the logger's shared line is no place for threads that
// may run beside each other.
void LogIpcWarning(const char *format, ...) __attribute__((format(printf, 1, 2)));
