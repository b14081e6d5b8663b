/*
 * Keeps one section's pairs in a sorted map and answers a lookup of an absent key with a sentinel
 * text instead of an error. Numeric ids go through IdKey first, so an id and its decimal text
 * reach the same entry.
 */
#include "multilang/IniSection.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace kelvo {

const char *const kMissingKey = "DEFAULT_F94174A7C1D94A0E9D57739193CF18CC";

bool IsMissing(const std::string &value)
{
    // Compares content, not the pointer, because GetString returns a copy; the length test keeps
    // memcmp inside the value.
    return value.size() == 40 && std::memcmp(value.data(), kMissingKey, 40) == 0;
}

IniSection::IniSection(std::string name) : name_(std::move(name)) {}

std::string IniSection::IdKey(unsigned long id)
{
    // Only the low 32 bits count, read as signed: 4294967295 becomes "-1".
    return std::to_string(static_cast<int32_t>(static_cast<uint32_t>(id)));
}

bool IniSection::AddKeyValue(const std::string &key, const std::string &value)
{
    return values_.emplace(key, value).second;
}

bool IniSection::AddKeyValue(unsigned long id, const std::string &value)
{
    return AddKeyValue(IdKey(id), value);
}

std::string IniSection::GetString(const std::string &key) const
{
    const auto it = values_.find(key);
    return it == values_.end() ? std::string(kMissingKey) : it->second;
}

std::string IniSection::GetString(unsigned long id) const
{
    return GetString(IdKey(id));
}

bool IniSection::SetString(const std::string &key, const std::string &value)
{
    // emplace never overwrites, so the old pair has to go first; an absent key is simply added.
    values_.erase(key);
    values_.emplace(key, value);
    return true;
}

size_t IniSection::Output(char *buffer) const
{
    size_t count = 0;
    for (const auto &[key, value] : values_) {
        if (buffer) {
            char *at = buffer + count;
            std::memcpy(at, key.data(), key.size());
            at += key.size();
            *at++ = '=';
            std::memcpy(at, value.data(), value.size());
            at += value.size();
            *at++ = '\r';
            *at++ = '\n';
            *at = '\0';
        }
        // The 3 stands for '=', CR and LF. The zero written after them is left out of the count,
        // so the next pair overwrites it.
        count += key.size() + value.size() + 3;
    }
    return count;
}

} // namespace kelvo
