/*
 * Builds diagnostic lines with a process and thread prefix. Log formats into the member buffer
 * line_, which each call overwrites, and passes it to Output; LogHex sends a heading through Log
 * and then the dump.
 */
#include "core/MessageLogger.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "core/HexDump.h"

MessageLogger &MessageLogger::Instance()
{
    // Never destroyed, like everything the module's threads may reach.
    static MessageLogger *const logger = new MessageLogger;
    return *logger;
}

void MessageLogger::Configure(const std::string &name, uint64_t option)
{
    name_ = name;
    option_ = option;
}

size_t MessageLogger::FormatPrefix(uint64_t level, char *buffer, size_t size)
{
    const char *tag = level == kLevelError ? "ERR: " : level == kLevelWarning ? "WRN: " : "";
    const int n = std::snprintf(buffer, size, "[%d-%ld] %s", static_cast<int>(::getpid()),
                                static_cast<long>(::gettid()), tag);
    if (n < 0)
        return 0;
    // snprintf returns the length it wanted, not what it wrote. For a prefix of 13 characters and
    // a size of 8 the result is 7, so the caller's size - prefix stays at least 1.
    return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

void MessageLogger::FormatLine(uint64_t level, char *buffer, size_t size, const char *format, va_list args)
{
    // With a size of zero, size - 1 in FormatPrefix would wrap around.
    if (size == 0)
        return;
    std::memset(buffer, 0, size);
    const size_t prefix = FormatPrefix(level, buffer, size);
    std::vsnprintf(buffer + prefix, size - prefix, format, args);
}

void MessageLogger::Log(const char *format, ...)
{
    if (!format || !*format)
        return;
    va_list args;
    va_start(args, format);
    FormatLine(level_, line_, sizeof line_, format, args);
    va_end(args);
    Output(line_);
}

void MessageLogger::LogHex(const char *text, const uint8_t *data, size_t length)
{
    // Passed as an argument, so percent signs in the text are not taken as format directives.
    Log("%s", text ? text : "");
    // Bypasses line_, so a long dump is not cut to that buffer and carries no prefix.
    Output(FormatHexDump(data, length).c_str());
}

void MessageLogger::Output(const char *text)
{
    (void)text;
    if (timestamp_) {
        char stamp[32] = {};
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        if (::localtime_r(&now, &local))
            std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &local);
    }
    // No sink: the module writes no log.
}
