#pragma once

#include <string>

#include "Personality.h"

// A token's state file: one "key=value" line per entry, written whole to a
// temporary file and renamed into place, owner-only.
bool LoadStateFile(const std::string &path, StateMap *state);
bool SaveStateFile(const std::string &path, const StateMap &state);
