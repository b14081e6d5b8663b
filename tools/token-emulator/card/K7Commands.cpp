#include "card/K7Commands.h"

#include "card/VendorCommands.h"

namespace emucard {

void RegisterK7Commands(Card& card) {
    RegisterBasicCommands(card);
    RegisterInfoCommands(card);
    RegisterFileCommands(card);
    RegisterManagementCommands(card);
    RegisterSecurityEnvironment(card);
    RegisterKeyGeneration(card);
    RegisterPsoCommands(card);
    RegisterVendorCommands(card);
}

}  // namespace emucard
