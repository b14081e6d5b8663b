/*
 * Builds the store object for a token: a CBuddyStore, unless OverrideTokenStoreFactory has set a
 * maker to use instead.
 */
#include <mutex>

#include "store/CBuddyStore.h"

namespace {
std::mutex g_OverrideLock;
TokenStoreMaker g_Override;
} // namespace

std::unique_ptr<CStoreBase> CreateTokenStore(CTokenBase *driver, CSlot *slot, bool firstProcess)
{
    TokenStoreMaker maker;
    {
        // Copied under the lock but called after it is released, so a maker may itself change the
        // override without deadlock.
        std::lock_guard<std::mutex> lock(g_OverrideLock);
        maker = g_Override;
    }
    if (maker)
        return maker(driver, slot, firstProcess);
    return std::make_unique<CBuddyStore>(driver, slot, firstProcess);
}

void OverrideTokenStoreFactory(TokenStoreMaker maker)
{
    std::lock_guard<std::mutex> lock(g_OverrideLock);
    g_Override = std::move(maker);
}
