#pragma once

#include <string>

#include "Personality.h"

// A token's state file: one "key=value" line per entry, written whole to a
// temporary file and renamed into place, owner-only.
bool LoadStateFile(const std::string &path, StateMap *state);
bool SaveStateFile(const std::string &path, const StateMap &state);
// The model a state file was written for: false when there is no readable
// file, an empty model when the file names none.
bool ReadStateModel(const std::string &path, std::string *model);
