#pragma once

#include <map>
#include <string>

#include "multilang/KelvoExport.h"

namespace kelvo {

// What GetString answers for a key that the section does not hold.
KELVO_API extern const char *const kMissingKey;

// True when a looked-up value is the missing-key sentinel.
KELVO_API bool IsMissing(const std::string &value);

// One section of an INI document: its name and its key/value pairs in
// byte-wise key order, each key at most once.
class KELVO_API IniSection {
public:
    explicit IniSection(std::string name);

    const std::string &Name() const { return name_; }
    const std::map<std::string, std::string> &Values() const { return values_; }

    // False when the key is present already; the old value stays.
    bool AddKeyValue(const std::string &key, const std::string &value);
    bool AddKeyValue(unsigned long id, const std::string &value);

    // The value, or kMissingKey.
    std::string GetString(const std::string &key) const;
    std::string GetString(unsigned long id) const;

    bool SetString(const std::string &key, const std::string &value);

    // Writes "key=value\r\n" for each pair and returns the number of
    // characters; the buffer needs one byte more for the closing zero. A null
    // buffer only counts.
    size_t Output(char *buffer) const;

    // The key under which a numeric id is kept: its decimal text as a signed
    // 32-bit number.
    static std::string IdKey(unsigned long id);

private:
    std::string name_;
    std::map<std::string, std::string> values_;
};

} // namespace kelvo
