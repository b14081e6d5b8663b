/*
 * Holds the process's one resolver in an atomic pointer, through which a slot id is turned into a
 * slot.
 */
#include "objects/ObjectSlotResolver.h"

#include <atomic>

namespace {

std::atomic<IObjectSlotResolver *> g_resolver{nullptr};

} // namespace

IObjectSlotResolver *SetObjectSlotResolver(IObjectSlotResolver *resolver)
{
    return g_resolver.exchange(resolver);
}

void RemoveObjectSlotResolver(IObjectSlotResolver *resolver)
{
    // The exchange does nothing when another resolver has been installed since.
    g_resolver.compare_exchange_strong(resolver, nullptr);
}

IObjectSlot *FindObjectSlot(CK_SLOT_ID slotId)
{
    IObjectSlotResolver *resolver = g_resolver.load();
    return resolver ? resolver->FindSlot(slotId) : nullptr;
}
