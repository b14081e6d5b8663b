#pragma once

#include <mutex>
#include <string>

#include "promptory/Frm.h"

// The dialog framework's C interface, resolved from its shared library.
struct FrmFunctions {
    decltype(&::FrmVerifyPin) VerifyPin = nullptr;
    decltype(&::FrmChangeUPin) ChangeUPin = nullptr;
    decltype(&::FrmInitChangeUPin) InitChangeUPin = nullptr;
    decltype(&::FrmSetPin) SetPin = nullptr;
    decltype(&::FrmPressConfirm) PressConfirm = nullptr;
    decltype(&::FrmTransInfo) TransInfo = nullptr;
    decltype(&::FrmWaitControll) WaitControll = nullptr;
    decltype(&::FrmAlert) Alert = nullptr;
    decltype(&::FrmCloseWindow) CloseWindow = nullptr;
    decltype(&::FrmIsGuiThread) IsGuiThread = nullptr;
};

// Loads the framework on first use, once, under a lock: hosts that never
// show a dialog never map it (nor Qt under it). The library is never
// unloaded. A library that is missing or lacks any of the ten functions
// leaves Functions() null, which the dialog bridge treats as a cancel.
class FrmLibrary {
public:
    explicit FrmLibrary(std::string path) : path_(std::move(path)) {}
    FrmLibrary(const FrmLibrary &) = delete;
    FrmLibrary &operator=(const FrmLibrary &) = delete;

    const FrmFunctions *Functions();
    const std::string &Path() const { return path_; }

    // The framework beside the module's own file.
    static FrmLibrary &BesideModule();
    // The directory of the file this code was loaded from, as it was when
    // loaded, absolute and with a trailing slash; empty when it cannot be
    // told (and then no framework is loaded).
    static std::string ModuleDirectory();

private:
    std::string path_;
    std::once_flag once_;
    bool complete_ = false;
    FrmFunctions functions_;
};
