#pragma once

#include <chrono>
#include <cstdint>

// The clock and the pauses of the banking transports (the 2 s wait after a
// re-enumeration, 50 us after each bulk read, 1 ms per not-ready packet).
// Tests put in their own so that no test waits on the wall clock.
class IBankingPacing {
public:
    virtual ~IBankingPacing() = default;
    virtual uint64_t NowMs() = 0;
    virtual void Pause(std::chrono::microseconds length) = 0;

    // The steady clock and real sleeps.
    static IBankingPacing &Real();
};
