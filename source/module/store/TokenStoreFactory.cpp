#include "store/CStoreBase.h"

// No object store is attached yet: tokens are present but not recognised.
std::unique_ptr<CStoreBase> CreateTokenStore(CTokenBase *, CSlot *, bool) { return nullptr; }
