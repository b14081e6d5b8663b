/*
 * Keeps a token's state as text lines cut at the first '=', so a value may contain '=' but a key
 * may not. Saving works on a sibling .tmp file, so a failed write leaves the previous state
 * untouched.
 */
#include "StateFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace {
// A card's state travels as one hexadecimal line (up to 4 MiB of state).
constexpr size_t kMaxLine = (8u << 20) + 64;
constexpr size_t kMaxEntries = 4096;
} // namespace

bool LoadStateFile(const std::string &path, StateMap *state)
{
    std::ifstream in(path);
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        // Checked before the line is parsed: once 4096 entries are stored, even a blank further
        // line fails the load, and the entries read so far stay in the map.
        if (line.size() > kMaxLine || state->size() >= kMaxEntries)
            return false;
        size_t eq = line.find('=');
        if (line.empty() || eq == std::string::npos || eq == 0)
            continue;
        (*state)[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return true;
}

bool ReadStateModel(const std::string &path, std::string *model)
{
    std::ifstream in(path);
    if (!in)
        return false;
    model->clear();
    static const std::string kKey = "model=";
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, kKey.size(), kKey) == 0) {
            *model = line.substr(kKey.size());
            break;
        }
    return true;
}

bool SaveStateFile(const std::string &path, const StateMap &state)
{
    std::string temp = path + ".tmp";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd == -1)
        return false;
    std::string text;
    for (const auto &[key, value] : state)
        text += key + "=" + value + "\n";
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close comes first in the expression so that the descriptor is released even after a short
    // write.
    ok = close(fd) == 0 && ok;
    if (ok && rename(temp.c_str(), path.c_str()) == 0)
        return true;
    unlink(temp.c_str());
    return false;
}
