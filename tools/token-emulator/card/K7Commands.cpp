#include "card/K7Commands.h"

namespace emucard {

void RegisterK7Commands(Card& card) {
    RegisterBasicCommands(card);
    RegisterInfoCommands(card);
    RegisterFileCommands(card);
    RegisterManagementCommands(card);
}

}  // namespace emucard
