#include "objects/ObjectSlotResolver.h"

#include <atomic>

namespace {

std::atomic<IObjectSlotResolver *> g_resolver{nullptr};

} // namespace

void SetObjectSlotResolver(IObjectSlotResolver *resolver)
{
    g_resolver.store(resolver);
}

IObjectSlot *FindObjectSlot(CK_SLOT_ID slotId)
{
    IObjectSlotResolver *resolver = g_resolver.load();
    return resolver ? resolver->FindSlot(slotId) : nullptr;
}
