#include <mutex>

#include "store/CStoreBase.h"

namespace {
std::mutex g_OverrideLock;
TokenStoreMaker g_Override;
} // namespace

std::unique_ptr<CStoreBase> CreateTokenStore(CTokenBase *driver, CSlot *slot, bool firstProcess)
{
    TokenStoreMaker maker;
    {
        std::lock_guard<std::mutex> lock(g_OverrideLock);
        maker = g_Override;
    }
    if (maker)
        return maker(driver, slot, firstProcess);
    // No object store is attached yet: tokens are present but not recognised.
    return nullptr;
}

void OverrideTokenStoreFactory(TokenStoreMaker maker)
{
    std::lock_guard<std::mutex> lock(g_OverrideLock);
    g_Override = std::move(maker);
}
