#include "card/FileListing.h"

#include <cstdio>
#include <functional>
#include <span>

namespace emucard {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
// DF descriptor: fid(2) ?(2) size(2) ?(3) name(16) key(16).
constexpr size_t kDfControlAt = 6;
constexpr size_t kDfControlLength = 3;

void AppendHex(std::string& out, std::span<const uint8_t> bytes) {
    for (const uint8_t b : bytes) {
        out += kHexDigits[b >> 4];
        out += kHexDigits[b & 0x0F];
    }
}

// A name of printable characters as text (without its zero padding),
// any other as hexadecimal.
std::string NameText(const std::array<uint8_t, 16>& name) {
    size_t length = name.size();
    while (length > 0 && name[length - 1] == 0) {
        --length;
    }
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        if (name[i] < 0x21 || name[i] > 0x7E) {
            text.clear();
            AppendHex(text, name);
            return text;
        }
        text += static_cast<char>(name[i]);
    }
    return text;
}

void Describe(const CardFile& file, size_t depth, std::string& out) {
    char head[48];
    std::snprintf(head, sizeof(head), "%*s%04X %s size=%04X control=", static_cast<int>(2 * depth), "", file.fid,
                  file.IsDf() ? "DF" : "EF", file.size);
    out += head;
    const std::span<const uint8_t> descriptor(file.descriptor);
    if (file.IsDf()) {
        if (descriptor.size() >= kDfControlAt + kDfControlLength) {
            AppendHex(out, descriptor.subspan(2, 2));
            AppendHex(out, descriptor.subspan(kDfControlAt, kDfControlLength));
        }
        out += " name=" + NameText(file.name);
    } else if (descriptor.size() > 4) {
        AppendHex(out, descriptor.subspan(4));
    }
    out += '\n';
    for (const auto& child : file.children) {
        Describe(*child, depth + 1, out);
    }
}

const CardFile* FindEf(const CardFile& file, uint16_t fid) {
    if (!file.IsDf()) {
        return file.fid == fid ? &file : nullptr;
    }
    for (const auto& child : file.children) {
        if (const CardFile* found = FindEf(*child, fid)) {
            return found;
        }
    }
    return nullptr;
}

}  // namespace

std::string ListFiles(const FileSystem& files) {
    std::string out;
    if (files.Mf() != nullptr) {
        Describe(*files.Mf(), 0, out);
    }
    return out;
}

std::optional<std::string> FileContentHex(const FileSystem& files, uint16_t fid) {
    const CardFile* file = files.Mf() != nullptr ? FindEf(*files.Mf(), fid) : nullptr;
    if (file == nullptr) {
        return std::nullopt;
    }
    std::string out;
    AppendHex(out, file->content);
    return out;
}

}  // namespace emucard
