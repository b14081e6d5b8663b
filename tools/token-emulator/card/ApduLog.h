#pragma once

#include <cstddef>
#include <deque>
#include <string>

#include "card/Apdu.h"
#include "card/StatusWord.h"

namespace emucard {

// One line per command the card took: CLA, INS, P1, P2, the lengths of
// the data (Lc) and of the expected answer (Le, "-" when absent), the
// status word, and the command data for the few commands whose data is
// never secret (SELECT, READ BINARY, UPDATE BINARY in plain class). Every
// other command (VERIFY, CHANGE, the 84 class, keys) shows its length only.
// The oldest lines go once the log is full.
class ApduLog {
public:
    static constexpr size_t kMaxBytes = 4u << 20;

    void Record(const Apdu& apdu, StatusWord status);
    void Clear() {
        m_lines.clear();
        m_bytes = 0;
    }
    // Every line, each ending in a newline.
    std::string Text() const;

private:
    std::deque<std::string> m_lines;
    size_t m_bytes = 0;
};

}  // namespace emucard
