// The banking token's key-record write (84 F4) under the model's
// secure-messaging key, and the model record of each transport.
#include <chrono>

#include "core/ModuleConfig.h"
#include "drivers/ApduSerializer.h"
#include "drivers/banking/CBankingToken.h"
#include "drivers/banking/CTokent9kZRKD_HID.h"

namespace {

constexpr uint8_t kSmKeyLength = 16;
// Records above this go in the three-byte-length form.
constexpr uint64_t kShortRecordLimit = 256;
constexpr auto kConfirmPause = std::chrono::seconds(3);

} // namespace

const BankingTokenModelConfig &CBankingToken::ModelRecord() const
{
    return g_BankingModelConfigs[dynamic_cast<const CTokent9kZRKD_HID *>(this) ? 1 : 0];
}

CK_RV CBankingToken::WriteKeyRecord(uint8_t p2, uint8_t p1, const uint8_t *data, uint64_t length)
{
    if (!data && length)
        return CKR_ARGUMENTS_BAD;
    CApduCommand command(0x84, 0xF4, p1, p2, length, data, 0);
    const uint8_t mode = length > kShortRecordLimit ? kSmEncryptedLong : kSmEncrypted;
    const uint16_t sw =
        Transmit(&command, nullptr, nullptr, ModelRecord().SmKey, kSmKeyLength, mode, kCommandTimeoutMs);
    command.Clear();
    // The token asks for time to store the record: it has taken it.
    if (sw == kSwConfirmOnToken)
        Pause(kConfirmPause);
    return StatusWordToRv(sw, DriverFamily::Banking, kScopeRecordWrite, CKR_DEVICE_ERROR);
}
