/*
 * Looks up a direct child by fid; deeper levels are not searched.
 */
#include "card/CardFile.h"

namespace emucard {

CardFile* CardFile::Child(uint16_t childFid) const {
    for (const auto& child : children) {
        if (child->fid == childFid) {
            return child.get();
        }
    }
    return nullptr;
}

}  // namespace emucard
