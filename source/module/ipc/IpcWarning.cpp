/*
 * Formats a printf-style warning on the caller's stack, then hands the finished line to the logger
 * instance.
 */
#include "ipc/IpcWarning.h"

#include <cstdarg>

#include "core/MessageLogger.h"

void LogIpcWarning(const char *format, ...)
{
    char line[MessageLogger::kLineBytes];
    va_list args;
    va_start(args, format);
    MessageLogger::FormatLine(MessageLogger::kLevelWarning, line, sizeof line, format, args);
    va_end(args);
    MessageLogger::Instance().Output(line);
}
