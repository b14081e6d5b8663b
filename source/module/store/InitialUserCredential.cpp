/*
 * Keeps one process-wide credential under a mutex: setting anything but the exact length, or null,
 * empties it, and the getter then returns false and leaves *out untouched.
 */
#include "store/InitialUserCredential.h"

#include <mutex>

namespace {
std::mutex g_Lock;
SecureBytes g_Credential;
} // namespace

void SetInitialUserCredential(const uint8_t *credential, size_t length)
{
    std::lock_guard<std::mutex> hold(g_Lock);
    if (credential && length == kInitialUserCredentialLength)
        g_Credential.assign(credential, credential + length);
    else
        g_Credential.clear();
}

bool GetInitialUserCredential(SecureBytes *out)
{
    std::lock_guard<std::mutex> hold(g_Lock);
    if (g_Credential.size() != kInitialUserCredentialLength)
        return false;
    *out = g_Credential;
    return true;
}
