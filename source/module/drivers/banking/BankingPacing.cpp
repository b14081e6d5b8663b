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
    static RealPacing pacing;
    return pacing;
}
