#pragma once

#include "card/SecureBytes.h"

namespace emucard {

// Keys a card must know before it is initialised: the 8-byte MAC key of
// erase, configuration word and CREATE MF, the 16-byte secure-messaging key
// of 84 F4 while the card holds no key record of its own, and the transport
// key for transport-key commands while no DF carries one. The defaults are
// the project's build settings, so the card matches the deployed keys.
struct EmulatorKeys {
    SecureBytes macKey;
    SecureBytes smKey;
    SecureBytes transportKey;

    static EmulatorKeys FromBuildSettings();
    bool Valid() const { return macKey.size() == 8 && smKey.size() == 16 && transportKey.size() == 16; }
};

}  // namespace emucard
