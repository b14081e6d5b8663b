/*
 * Loads the scripted PKCS#11 library into the test process, looks up its control functions by name
 * and offers them as C++ calls. For one path dlopen returns the library already loaded, so script
 * lines run here steer the module that the code under test uses, and that code's calls appear in
 * the count and the log.
 */
#pragma once

#include <dlfcn.h>

#include <functional>
#include <string>

#include "FakeModuleControl.h"

// The fake module loaded into the test, for its control functions; the
// code under test opens the same library by the same path.
class FakeModuleHandle {
public:
    explicit FakeModuleHandle(const char *path = FAKE_P11_PATH) : handle_(dlopen(path, RTLD_NOW))
    {
        exec_ = reinterpret_cast<decltype(exec_)>(dlsym(handle_, "FakeP11_Exec"));
        count_ = reinterpret_cast<decltype(count_)>(dlsym(handle_, "FakeP11_Count"));
        log_ = reinterpret_cast<decltype(log_)>(dlsym(handle_, "FakeP11_Log"));
        lastPin_ = reinterpret_cast<decltype(lastPin_)>(dlsym(handle_, "FakeP11_LastSetPin"));
        waiting_ = reinterpret_cast<decltype(waiting_)>(dlsym(handle_, "FakeP11_Waiting"));
        setPinHook_ = reinterpret_cast<decltype(setPinHook_)>(dlsym(handle_, "FakeP11_SetPinHook"));
        // Script state belongs to the library, not to this object, so what an earlier handle left
        // is cleared before a test adds its own lines.
        exec_("clear");
    }
    ~FakeModuleHandle() { dlclose(handle_); }
    FakeModuleHandle(const FakeModuleHandle &) = delete;
    FakeModuleHandle &operator=(const FakeModuleHandle &) = delete;

    bool Exec(const std::string &line) { return exec_(line.c_str()) == 0; }
    unsigned long Count(const char *function) { return count_(function); }
    std::string Log()
    {
        std::string out(1 << 16, '\0');
        log_(out.data(), out.size());
        // Cuts the 65536-byte buffer at its first zero byte.
        out.resize(out.find('\0'));
        return out;
    }
    std::pair<std::string, std::string> LastSetPin()
    {
        char oldPin[64] = {}, newPin[64] = {};
        lastPin_(oldPin, newPin, sizeof oldPin);
        return {oldPin, newPin};
    }
    bool Waiting() { return waiting_() != 0; }
    // Runs during the next C_SetPIN (on the caller's thread).
    void DuringNextSetPin(std::function<void()> during)
    {
        // The hook takes only a plain function pointer and a context, so the callable is kept here
        // and this object must outlive the next C_SetPIN.
        during_ = std::move(during);
        setPinHook_([](void *self) { static_cast<FakeModuleHandle *>(self)->during_(); }, this);
    }

private:
    void *handle_;
    decltype(&FakeP11_Exec) exec_;
    decltype(&FakeP11_Count) count_;
    decltype(&FakeP11_Log) log_;
    decltype(&FakeP11_LastSetPin) lastPin_;
    decltype(&FakeP11_Waiting) waiting_;
    decltype(&FakeP11_SetPinHook) setPinHook_;
    std::function<void()> during_;
};
