/*
 * Takes a command from raw bytes to raw answer: reset check, parsing, injected faults, handler,
 * then status bytes. Process is the entry point, and its handler table is filled by the
 * constructor and by the personality's registerCommands. Finish cuts a long answer and leaves the
 * rest in m_pending, which GetResponse hands out piece by piece. Any other parsed instruction
 * discards that rest.
 */
#include "card/Card.h"

#include <algorithm>
#include <cstdio>


namespace emucard {

namespace {

constexpr uint8_t kWrst[] = {'W', 'R', 'S', 'T', 0x00};
constexpr uint8_t kInsGetResponse = 0xC0;

// 84 20 becomes 0x8420. Process relies on INS being the low byte when it looks for the instruction
// under another class.
uint16_t HandlerKey(uint8_t cla, uint8_t ins) { return static_cast<uint16_t>(cla << 8 | ins); }

}  // namespace

Card::Card(CardPersonality personality) : m_personality(std::move(personality)) {
    m_state.serial = m_personality.serial;
    m_state.configWord = m_personality.configWord;
    Register(0x00, kInsGetResponse,
             [](Card& card, const Apdu& apdu, Bytes& answer) { return card.GetResponse(apdu, answer); });
    // Called last, when the serial and configuration word are set. A personality that registers 00
    // C0 replaces the GET RESPONSE handler above.
    if (m_personality.registerCommands != nullptr) {
        m_personality.registerCommands(*this);
    }
}

void Card::Register(uint8_t cla, uint8_t ins, CommandHandler handler) {
    m_handlers[HandlerKey(cla, ins)] = std::move(handler);
}

size_t Card::ApduCount(uint8_t ins) const {
    const auto it = m_insCounts.find(ins);
    return it == m_insCounts.end() ? 0 : it->second;
}

void Card::PowerUp() {
    m_security.Reset();
    m_state.files.Reset();
    m_pending.clear();
}

void Card::ReplaceState(CardState state) {
    m_state = std::move(state);
    // Must follow the move, so that the file reset acts on the new files.
    PowerUp();
}

Bytes Card::Process(std::span<const uint8_t> command) {
    // This form of std::equal compares lengths too, so only exactly these 5 bytes match.
    if (std::equal(command.begin(), command.end(), std::begin(kWrst), std::end(kWrst))) {
        // The reset answer alone. The security state and the current DF
        // stay: the host sends it between a select and later reads.
        return m_personality.atr;
    }
    const auto apdu = ParseApdu(command);
    if (!apdu) {
        m_pending.clear();
        return Finish(sw::kWrongLength, {}, false);
    }
    ++m_apduCount;
    ++m_insCounts[apdu->ins];
    if (apdu->ins != kInsGetResponse) {
        m_pending.clear();
    }
    // Faults apply in a fixed order: counted raw bytes, raw bytes by instruction, counted pull or
    // status, forced status. Raw answers go out as they are, past Finish and m_log.
    const auto counted = m_faults.counted.Count(apdu->ins);
    if (counted && !counted->raw.empty()) {
        Trace(*apdu, StatusWord{0});
        return counted->raw;
    }
    if (const auto raw = m_faults.answerByIns.find(apdu->ins); raw != m_faults.answerByIns.end()) {
        Trace(*apdu, StatusWord{0});
        return raw->second;
    }
    Bytes answer;
    StatusWord status;
    if (counted) {
        m_pullRequested = counted->pull;
        status = counted->pull ? sw::kNoPreciseDiagnosis : StatusWord{counted->status};
    } else if (const auto forced = m_faults.statusByIns.find(apdu->ins); forced != m_faults.statusByIns.end()) {
        status = StatusWord{forced->second};
    } else if (const auto it = m_handlers.find(HandlerKey(apdu->cla, apdu->ins)); it != m_handlers.end()) {
        status = it->second(*this, *apdu, answer);
    } else {
        // Tells a wrong class from an unknown instruction: with only 00 20 registered, 80 20 gets
        // kClaNotSupported.
        const bool insKnown = std::any_of(m_handlers.begin(), m_handlers.end(),
                                          [&](const auto& entry) { return (entry.first & 0xFF) == apdu->ins; });
        status = insKnown ? sw::kClaNotSupported : sw::kInsNotSupported;
    }
    // Data a handler wrote before failing is dropped here. 61xx is exempt because GetResponse
    // returns it along with part of an answer.
    if (!status.IsOk() && (status.value & 0xFF00) != 0x6100) {
        answer.clear();
    }
    Trace(*apdu, status);
    m_log.Record(*apdu, status);
    // GET RESPONSE must not be split again, as that would overwrite the rest still waiting in
    // m_pending.
    return Finish(status, std::move(answer), apdu->ins != kInsGetResponse);
}

Bytes Card::Finish(StatusWord status, Bytes answer, bool maySplit) {
    if (answer.size() > kMaxAnswerData) {
        answer.clear();
        status = sw::kNoPreciseDiagnosis;
    }
    const size_t split = m_personality.options.splitAnswersAbove;
    if (maySplit && split != 0 && answer.size() > split) {
        // With a split of 256, a 300-byte answer sends 256 bytes now and keeps 44. The handler's
        // own status is saved for the last piece.
        m_pending.assign(answer.begin() + static_cast<std::ptrdiff_t>(split), answer.end());
        m_pendingStatus = status;
        answer.resize(split);
        status = sw::MoreData(m_pending.size());
    }
    answer.push_back(status.Sw1());
    answer.push_back(status.Sw2());
    return answer;
}

StatusWord Card::GetResponse(const Apdu& apdu, Bytes& answer) {
    if (apdu.P1P2() != 0 || !apdu.data.empty()) {
        return sw::kWrongP1P2;
    }
    if (m_pending.empty()) {
        return sw::kConditionsNotSatisfied;
    }
    // Le 0 asks for 256 bytes, so 600 waiting bytes leave as 256, 256 and 88, the last with the
    // saved status.
    const size_t wanted = apdu.le == 0 ? 256 : apdu.le;
    const size_t take = std::min(wanted, m_pending.size());
    answer.assign(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(take));
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(take));
    if (!m_pending.empty()) {
        return sw::MoreData(m_pending.size());
    }
    return m_pendingStatus;
}

StatusWord Card::AnswerWithLe(const Apdu& apdu, std::span<const uint8_t> data, Bytes& answer) {
    const size_t length = apdu.le == 0 ? data.size() : std::min(apdu.le, data.size());
    answer.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(length));
    return sw::kOk;
}

void Card::Trace(const Apdu& apdu, StatusWord status) const {
    if (!m_trace) {
        return;
    }
    char line[80];
    std::snprintf(line, sizeof(line), "%02X %02X %02X %02X Lc %zu Le %zu -> %04X", apdu.cla, apdu.ins, apdu.p1,
                  apdu.p2, apdu.data.size(), apdu.le, status.value);
    m_trace(line);
}

}  // namespace emucard
