#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

// The module's diagnostic logger. It formats lines with a process and thread
// prefix and a severity tag; its sink writes nothing, so the module keeps no
// log. Lines are cut to the 512-character buffer.
class MessageLogger {
public:
    static constexpr uint64_t kLevelError = 0x100;
    static constexpr uint64_t kLevelWarning = 0x10;
    static constexpr size_t kLineBytes = 512;

    static MessageLogger &Instance();

    virtual ~MessageLogger() = default;
    MessageLogger(const MessageLogger &) = delete;
    MessageLogger &operator=(const MessageLogger &) = delete;

    void Configure(const std::string &name, uint64_t option);
    void Log(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void LogHex(const char *text, const uint8_t *data, size_t length);
    // The sink: stamps the text and discards it.
    void Output(const char *text);

    // The line last formatted by Log.
    const char *Line() const { return line_; }
    const std::string &Name() const { return name_; }

    // Writes "[pid-tid] " with the tag of the level into the buffer, cut to
    // its size; returns the characters written.
    static size_t FormatPrefix(uint64_t level, char *buffer, size_t size);
    // Formats prefix and message into the buffer, cut to its size.
    static void FormatLine(uint64_t level, char *buffer, size_t size, const char *format, va_list args)
        __attribute__((format(printf, 4, 0)));

private:
    MessageLogger() = default;

    uint64_t level_ = 4096;
    std::string name_;
    uint64_t option_ = 0;
    char line_[kLineBytes] = {};
    [[maybe_unused]] uint64_t reserved_ = 0;
    bool timestamp_ = true;
    [[maybe_unused]] bool reservedFlag_ = true;
};
