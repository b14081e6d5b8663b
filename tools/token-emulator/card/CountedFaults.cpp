/*
 * Counts down armed faults for one instruction, removing those that fire; the scan continues after
 * a hit so the others still count.
 */
#include "card/CountedFaults.h"

namespace emucard {

std::optional<CountedFaultAction> CountedFaults::Count(uint8_t ins) {
    std::optional<CountedFaultAction> fired;
    for (auto it = m_armed.begin(); it != m_armed.end();) {
        if (it->ins != ins) {
            ++it;
            continue;
        }
        if (it->left > 1) {
            --it->left;
            ++it;
            continue;
        }
        // The first armed wins unless a later one pulls.
        if (!fired || it->action.pull) {
            fired = it->action;
        }
        it = m_armed.erase(it);
    }
    return fired;
}

}  // namespace emucard
