#pragma once

// The stand-in's test controls, in the copy that the module loads from
// beside the test program (FrmLibrary::BesideModule).
#include <dlfcn.h>

#include <string>

#include "drivers/dialog/FrmLibrary.h"
#include "support/standin/FrmStandIn.h"

namespace standin {

// The stand-in beside the program, loaded when it is not yet; null when
// there is none.
inline void *Library()
{
    static void *handle = dlopen((FrmLibrary::ModuleDirectory() + "libPromptory.so").c_str(), RTLD_NOW);
    return handle;
}

// Replaces the script (one step a line) and clears the log.
inline bool SetScript(const char *script)
{
    auto set = Library() ? reinterpret_cast<FrmStandInSetScriptFn>(dlsym(Library(), "FrmStandInSetScript")) : nullptr;
    if (set)
        set(script);
    return set != nullptr;
}

// The calls and events so far, one a line.
inline std::string Log()
{
    auto readLog = Library() ? reinterpret_cast<FrmStandInReadLogFn>(dlsym(Library(), "FrmStandInReadLog")) : nullptr;
    if (!readLog)
        return {};
    std::string text(readLog(nullptr, 0), '\0');
    readLog(text.data(), text.size());
    text.pop_back();
    return text;
}

} // namespace standin
