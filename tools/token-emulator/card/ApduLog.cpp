/*
 * Turns each command and its status into one line of text and keeps the lines in a queue bounded
 * by bytes. Record formats and trims, DataShown decides whether the data bytes are written out,
 * and Text joins what is left, oldest first.
 */
#include "card/ApduLog.h"

#include <cstdio>

namespace emucard {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// The class is tested first: 84 D6 logs only its length, 00 D6 its bytes.
bool DataShown(const Apdu& apdu) {
    if (apdu.cla == 0x84) {
        return false;
    }
    switch (apdu.ins) {
    case 0xA4:  // SELECT
    case 0xB0:  // READ BINARY
    case 0xD6:  // UPDATE BINARY
    case 0x52:  // the tagged value
    case 0x7E:  // the raw-command echo
        return true;
    default:
        return false;
    }
}

}  // namespace

void ApduLog::Record(const Apdu& apdu, StatusWord status) {
    char head[64];
    std::snprintf(head, sizeof(head), "%02X %02X %02X %02X Lc=%zu Le=", apdu.cla, apdu.ins, apdu.p1, apdu.p2,
                  apdu.data.size());
    std::string line = head;
    line += apdu.hasLe ? std::to_string(apdu.le) : "-";
    char word[16];
    std::snprintf(word, sizeof(word), " SW=%04X", status.value);
    line += word;
    if (DataShown(apdu) && !apdu.data.empty()) {
        line += " data=";
        for (const uint8_t b : apdu.data) {
            line += kHexDigits[b >> 4];
            line += kHexDigits[b & 0x0F];
        }
    }
    // The extra one is the newline that Text adds.
    m_bytes += line.size() + 1;
    m_lines.push_back(std::move(line));
    // A line too long by itself goes too; the count is then 0, so front is not called on an empty
    // queue.
    while (m_bytes > kMaxBytes) {
        m_bytes -= m_lines.front().size() + 1;
        m_lines.pop_front();
    }
}

std::string ApduLog::Text() const {
    std::string out;
    for (const std::string& line : m_lines) {
        out += line;
        out += '\n';
    }
    return out;
}

}  // namespace emucard
