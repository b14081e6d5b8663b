#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace emucard {

// What an armed fault does to the command it catches, which never runs.
struct CountedFaultAction {
    bool pull = false;       // the token is pulled instead of answering
    uint16_t status = 0;     // otherwise the answer's status word
    std::vector<uint8_t> raw; // or, when not empty, exactly these answer bytes
};

// Faults that catch the n-th command of one instruction from the moment
// they are armed (n = 1: the next one). Each fires once, then is gone;
// faults on the same instruction count independently.
class CountedFaults {
public:
    void ArmStatus(uint8_t ins, uint64_t nth, uint16_t status) { m_armed.push_back({ins, nth, {false, status, {}}}); }
    void ArmPull(uint8_t ins, uint64_t nth) { m_armed.push_back({ins, nth, {true, 0, {}}}); }
    void ArmAnswer(uint8_t ins, uint64_t nth, std::vector<uint8_t> raw)
    {
        m_armed.push_back({ins, nth, {false, 0, std::move(raw)}});
    }

    // Counts one command of this instruction; the fault that fires on it,
    // a pull before a status word when several do.
    std::optional<CountedFaultAction> Count(uint8_t ins);

    bool Empty() const { return m_armed.empty(); }

private:
    struct Armed {
        uint8_t ins;
        uint64_t left;
        CountedFaultAction action;
    };
    std::vector<Armed> m_armed;
};

}  // namespace emucard
