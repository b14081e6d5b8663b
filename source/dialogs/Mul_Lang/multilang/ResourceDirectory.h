#pragma once

#include <string>

#include "multilang/KelvoExport.h"

namespace kelvo {

// The framework's resource directory: share/Promptory beside the lib
// directory of the binary that holds this code, so that the build tree
// (build/lib, build/share/Promptory) and an installed tree
// (/usr/local/lib, /usr/local/share/Promptory) both work. Ends in "/".
KELVO_API std::string ResourceDirectory();

} // namespace kelvo
