#include "drivers/banking/BankingPacing.h"

#include <thread>

namespace {

class RealPacing final : public IBankingPacing {
public:
    uint64_t NowMs() override
    {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    }
    void Pause(std::chrono::microseconds length) override { std::this_thread::sleep_for(length); }
};

} // namespace

IBankingPacing &IBankingPacing::Real()
{
    // Never destroyed: a process that exits without C_Finalize runs the
    // statics' destructors while the module's threads may still be in an
    // exchange that asks it.
    static RealPacing *const pacing = new RealPacing;
    return *pacing;
}
