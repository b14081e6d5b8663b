#include "card/EmulatorKeys.h"

#include <cstdint>

#include "BuildSettings.h"

namespace emucard {

namespace {

constexpr uint8_t kMacKey[] = {VARNEX_MAC_KEY_BYTES};
constexpr uint8_t kSmKey[] = {VARNEX_SM_KEY_BYTES};
constexpr uint8_t kTransportKey[] = {VARNEX_TRANSPORT_KEY_BYTES};

static_assert(sizeof(kMacKey) == 8, "the MAC key build setting must be 8 bytes");
static_assert(sizeof(kSmKey) == 16, "the secure-messaging key build setting must be 16 bytes");
static_assert(sizeof(kTransportKey) == 16, "the transport key build setting must be 16 bytes");

}  // namespace

EmulatorKeys EmulatorKeys::FromBuildSettings() {
    return EmulatorKeys{ToSecure(kMacKey, sizeof(kMacKey)), ToSecure(kSmKey, sizeof(kSmKey)),
                        ToSecure(kTransportKey, sizeof(kTransportKey))};
}

}  // namespace emucard
