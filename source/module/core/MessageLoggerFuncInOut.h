#pragma once

#include <cstdint>
#include <string>

#include "ipc/ThreadMutex.h"

// Scoped function tracer: formats an entry line when made and an exit line
// when destroyed, indented by the call depth (at most 4 levels). The lines
// go nowhere, like every line of the module's logger.
class MessageLoggerFuncInOut {
public:
    static constexpr int64_t kMaxDepth = 4;
    static constexpr size_t kNameBytes = 128;
    static constexpr size_t kLineBytes = 270;

    // An outer tracer (inner false) raises the process-wide call depth for
    // its lifetime; an inner one leaves it and shows itself one level deeper.
    MessageLoggerFuncInOut(const char *functionName, bool inner);
    virtual ~MessageLoggerFuncInOut();
    MessageLoggerFuncInOut(const MessageLoggerFuncInOut &) = delete;
    MessageLoggerFuncInOut &operator=(const MessageLoggerFuncInOut &) = delete;

    int64_t Depth() const { return depth_; }
    const char *Name() const { return name_; }
    // "[pid-tid] FUNC <indent>-> name()\n", or "<-" for the exit line.
    std::string EntryLine() const { return FormatLine("->"); }
    std::string ExitLine() const { return FormatLine("<-"); }

private:
    std::string FormatLine(const char *arrow) const;

    int64_t depth_ = 1;
    char name_[kNameBytes] = {};
    bool inner_ = false;
    ThreadMutex mutex_;
};
