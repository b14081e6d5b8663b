#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <utility>

#include "card/Apdu.h"
#include "card/ApduLog.h"
#include "card/CardCrypto.h"
#include "card/CardPersonality.h"
#include "card/CardRandom.h"
#include "card/CardState.h"
#include "card/CountedFaults.h"
#include "card/PinRecords.h"
#include "card/SecureMessaging.h"
#include "card/SecurityState.h"
#include "card/StatusWord.h"

namespace emucard {

class Card;

// A command handler fills the answer data and returns the status word.
using CommandHandler = std::function<StatusWord(Card& card, const Apdu& apdu, Bytes& answer)>;

// Test hooks: a forced status word, or whole answer bytes (data and status
// word, well-formed or not), per instruction, and faults on the n-th command
// of an instruction, all answered before the handler runs (so the command
// has no effect).
struct CardFaults {
    std::map<uint8_t, uint16_t> statusByIns;
    std::map<uint8_t, Bytes> answerByIns;
    CountedFaults counted;
};

// The card: parses each command, dispatches it through a table keyed by
// (CLA, INS) to its handler, and serves long answers with 61xx and GET
// RESPONSE. The file system, the key records and the security state are
// separate parts; later commands join by Register. Not thread-safe: the
// emulator program serialises the calls for each token.
class Card {
public:
    static constexpr size_t kMaxAnswerData = 0x1040 - 2;

    explicit Card(CardPersonality personality);

    // Command bytes in, answer bytes (data + SW, or the ATR for WRST) out.
    Bytes Process(std::span<const uint8_t> command);
    // A new power-up (re-plug): clears the security state and the pending
    // answer, and goes back to the MF. The persistent state stays.
    void PowerUp();

    void Register(uint8_t cla, uint8_t ins, CommandHandler handler);
    // The reset answer, for tests of other ATRs.
    void SetAtr(Bytes atr) { m_personality.atr = std::move(atr); }

    // Installs a token's persistent state (a loaded state file, say) and
    // powers the card up on it.
    void ReplaceState(CardState state);

    CardState& State() { return m_state; }
    const CardState& State() const { return m_state; }
    SecurityState& Security() { return m_security; }
    const CardPersonality& Personality() const { return m_personality; }
    CardOptions& Options() { return m_personality.options; }
    const CardCrypto& Crypto() const { return m_crypto; }
    const SecureMessaging& Sm() const { return m_sm; }
    CardRandom& Random() { return m_random; }
    PinRecords Pins() { return PinRecords(m_state.keys, m_security); }
    CardFaults& Faults() { return m_faults; }
    // True once, after a counted fault chose to pull the token at the last
    // command: the token leaves the bus instead of answering.
    bool TakePullRequest() { return std::exchange(m_pullRequested, false); }

    size_t ApduCount() const { return m_apduCount; }
    // Every command since power-on or the last clear; see ApduLog.
    ApduLog& Log() { return m_log; }
    const ApduLog& Log() const { return m_log; }
    size_t ApduCount(uint8_t ins) const;

    // Trace lines name the command header, the lengths Lc and Le (decimal)
    // and the status word only, never command or answer data, so no PIN or
    // key can reach a log.
    void SetTrace(std::function<void(const std::string&)> trace) { m_trace = std::move(trace); }

    // Answers data with the Le rule: 0 or absent = everything, otherwise at
    // most Le bytes.
    static StatusWord AnswerWithLe(const Apdu& apdu, std::span<const uint8_t> data, Bytes& answer);

private:
    Bytes Finish(StatusWord status, Bytes answer, bool maySplit);
    StatusWord GetResponse(const Apdu& apdu, Bytes& answer);
    void Trace(const Apdu& apdu, StatusWord status) const;

    CardPersonality m_personality;
    CardCrypto m_crypto;
    SecureMessaging m_sm{m_crypto};
    CardRandom m_random;
    CardState m_state;
    SecurityState m_security;
    CardFaults m_faults;
    bool m_pullRequested = false;
    std::map<uint16_t, CommandHandler> m_handlers;
    Bytes m_pending;
    StatusWord m_pendingStatus = sw::kOk;
    size_t m_apduCount = 0;
    std::map<uint8_t, size_t> m_insCounts;
    ApduLog m_log;
    std::function<void(const std::string&)> m_trace;
};

}  // namespace emucard
