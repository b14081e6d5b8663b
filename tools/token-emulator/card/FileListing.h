#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "card/FileSystem.h"

namespace emucard {

// The card's file tree for people and tests, one line per file, children
// indented by two blanks under their directory:
//   3F00 DF size=0050 control=0410C0C010 name=1PAY.SYS.DDF01
//     2F01 EF size=000F control=008000C0C010101010101010100000
// control is the CREATE descriptor without the file id, the size, a
// directory's name and its transport key. Nothing secret is shown.
std::string ListFiles(const FileSystem& files);

// The content of the first elementary file with this id, in tree order,
// as upper-case hexadecimal; nullopt when there is none.
std::optional<std::string> FileContentHex(const FileSystem& files, uint16_t fid);

}  // namespace emucard
