/*
 * Builds a trace line when a scope is entered and another when it is left. The constructor fixes
 * depth and name once, and both lines are formatted from them, so entry and exit match even when
 * the shared counter has moved on.
 */
#include "core/MessageLoggerFuncInOut.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "ipc/CallDepth.h"

MessageLoggerFuncInOut::MessageLoggerFuncInOut(const char *functionName, bool inner) : inner_(inner)
{
    // An inner tracer only reads the counter: at 2 it shows itself as level 3.
    const int64_t counter = inner_ ? static_cast<int64_t>(CallDepthCounter) + 1 : IncrementCallDepth(&CallDepthCounter);
    // The clamp bounds the indent array in FormatLine.
    depth_ = std::clamp<int64_t>(counter, 1, kMaxDepth);
    const char *name = functionName && *functionName ? functionName : "Function_Name_Not_Define";
    // Longer names are cut to the field.
    std::snprintf(name_, sizeof name_, "%s", name);
    (void)EntryLine();
}

MessageLoggerFuncInOut::~MessageLoggerFuncInOut()
{
    // Only an outer tracer raised the counter, so only an outer one lowers it.
    if (!inner_)
        DecrementCallDepth(&CallDepthCounter);
    (void)ExitLine();
}

std::string MessageLoggerFuncInOut::FormatLine(const char *arrow) const
{
    char indent[4 * kMaxDepth + 1] = {};
    // Depth 1 gives no blanks and depth 4 gives 12, leaving zeros behind them as the terminator.
    std::memset(indent, ' ', static_cast<size_t>(4 * (depth_ - 1)));
    char line[kLineBytes] = {};
    std::snprintf(line, sizeof line, "[%d-%ld] FUNC %s%s %s()\n", static_cast<int>(::getpid()),
                  static_cast<long>(::gettid()), indent, arrow, name_);
    return line;
}
