/*
 * Connects the K7 card and its USB device emulation to the token server. Control transfers go
 * through K7Transport to the device object, while ProcessApdu hands whole commands to the card.
 * Load and Save carry the card through the state map as one hexadecimal entry. Configure takes the
 * words of the option, fault and pin commands and writes them into the option and fault structures
 * of the card and the device. The parsers at the top report bad text by returning false, which
 * lets Configure refuse a command.
 */
#include "K7Personality.h"

#include <cstdlib>
#include <cstring>

#include "card/CardStateFile.h"
#include "card/FileListing.h"
#include "card/K7Personalisation.h"

namespace {

constexpr char kCardEntry[] = "card";
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr size_t kMaxAtr = 33;

emucard::CardPersonality K7WithSerial(uint32_t locationId)
{
    emucard::CardPersonality personality = emucard::CardPersonality::K7();
    // Puts the location id into serial bytes 4 to 7, highest byte first, so tokens created at
    // different locations get different serials: 0x00140000 becomes 00 14 00 00.
    for (int i = 0; i < 4; ++i)
        personality.serial[4 + i] = static_cast<uint8_t>(locationId >> (24 - 8 * i));
    return personality;
}

// Gives -1 for a character that is no hexadecimal digit, so callers must test the sign before they
// combine digits.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool ParseCount(const std::string &text, unsigned *out)
{
    char *end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    // The empty test is needed because strtoul stops at the terminator of an empty text and
    // returns 0, which would pass as a count. The upper limit also catches strtoul's overflow
    // result and makes the cast to unsigned lossless.
    if (text.empty() || *end != '\0' || value > 1000000)
        return false;
    *out = static_cast<unsigned>(value);
    return true;
}

bool ParseSwitch(const std::string &text, bool *out)
{
    if (text != "on" && text != "off")
        return false;
    *out = text == "on";
    return true;
}

// Also reads instruction bytes; callers that want one test for 0xFF themselves.
bool ParseHex16(const std::string &text, uint16_t *out)
{
    char *end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 16);
    if (text.empty() || *end != '\0' || value > 0xFFFF)
        return false;
    *out = static_cast<uint16_t>(value);
    return true;
}

// Wants whole bytes, two digits each: "9000" gives 90 00, "900" is refused. A bad digit further on
// leaves the bytes before it in *out, so the result counts only when true is returned.
bool ParseHexBytes(const std::string &text, emucard::Bytes *out)
{
    if (text.empty() || text.size() % 2 != 0)
        return false;
    out->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out->push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

} // namespace

K7Card::K7Card(uint32_t locationId) : card_(K7WithSerial(locationId)) {}

std::vector<uint8_t> K7Card::ProcessApdu(const std::vector<uint8_t> &apdu) { return card_.Process(apdu); }

// Fails without touching the card: the state is replaced only after the whole entry has been
// decoded.
bool K7Card::Load(const StateMap &state)
{
    auto entry = state.find(kCardEntry);
    if (entry == state.end())
        return true;  // a new token
    const std::string &hex = entry->second;
    // The size is limited before the buffer is allocated, so an oversized entry costs no memory.
    if (hex.size() % 2 != 0 || hex.size() / 2 > emucard::CardStateFile::kMaxFileSize)
        return false;
    emucard::SecureBytes bytes(hex.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        const int hi = HexValue(hex[2 * i]), lo = HexValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    // Decoding goes into a separate object, so a refused file cannot leave the card with half a
    // state.
    emucard::CardState loaded;
    if (!emucard::CardStateFile(card_.Crypto()).Decode(bytes, loaded))
        return false;
    card_.ReplaceState(std::move(loaded));
    return true;
}

void K7Card::Save(StateMap *state) const
{
    emucard::SecureBytes bytes;
    // When encoding fails the map is left as it was, so an entry already in it survives.
    if (!emucard::CardStateFile(card_.Crypto()).Encode(card_.State(), bytes))
        return;
    // The string gets its full length first and the loop overwrites the zeros: byte 0x3B at index
    // 0 becomes "3b" at positions 0 and 1.
    std::string hex(2 * bytes.size(), '0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        hex[2 * i] = kHexDigits[bytes[i] >> 4];
        hex[2 * i + 1] = kHexDigits[bytes[i] & 0x0F];
    }
    (*state)[kCardEntry] = std::move(hex);
}

std::map<uint8_t, uint64_t> K7Card::ApduCountByIns() const
{
    std::map<uint8_t, uint64_t> counts;
    // The counter is wider than a byte because a uint8_t never reaches 256 and the loop would not
    // end. Instructions with a count of zero get no entry.
    for (unsigned ins = 0; ins < 256; ++ins)
        if (size_t n = card_.ApduCount(static_cast<uint8_t>(ins)))
            counts[static_cast<uint8_t>(ins)] = n;
    return counts;
}

// Chooses by the first word and the number of words; whatever fits no form is refused with false.
bool K7Card::Configure(const std::vector<std::string> &words)
{
    if (words.size() == 3 && words[0] == "option")
        return SetOption(words[1], words[2]);
    // Drops the word "fault". The size test guarantees that the name remains, which SetFault reads
    // without a check of its own.
    if (words.size() >= 2 && words[0] == "fault")
        return SetFault({words.begin() + 1, words.end()});
    if (words.size() == 3 && words[0] == "pin" && (words[1] == "user" || words[1] == "so")) {
        const emucard::SecureBytes pin(words[2].begin(), words[2].end());
        // The card library tells the PINs apart by number: 0x00 for the user PIN, 0x01 for the SO
        // PIN.
        return emucard::SetK7Pin(card_, words[1] == "user" ? 0x00 : 0x01, pin);
    }
    return false;
}

// Each condition tests the name and parses the value together. A known name with a bad value, such
// as "busy x", therefore falls through the whole chain to the final false, and no option has been
// changed.
bool K7Card::SetOption(const std::string &name, const std::string &value)
{
    emucard::K7DeviceOptions &device = device_.Options();
    emucard::CardOptions &card = card_.Options();
    unsigned count = 0;
    bool on = false;
    if (name == "busy" && ParseCount(value, &count))
        device.busyTransfers = count;
    else if (name == "echo" && ParseSwitch(value, &on))
        device.echoOnce = on;
    else if (name == "empty" && ParseCount(value, &count))
        device.emptyFrames = count;
    else if (name == "split" && ParseCount(value, &count))
        card.splitAnswersAbove = count;
    else if (name == "version-6c16" && ParseSwitch(value, &on))
        card.versionWrongLength = on;
    else if (name == "lenient-select" && ParseSwitch(value, &on))
        card.lenientSelect = on;
    else if (name == "private-needs-login" && ParseSwitch(value, &on))
        card.privateFileNeedsLogin = on;
    else if (name == "ciphers" && (value == "absent" || value == "present"))
        card.ciphersAbsent = value == "absent";
    else if (name == "atr") {
        emucard::Bytes atr;
        // The new answer is parsed into a local first, so a bad or overlong value keeps the old
        // one. "3B0201" gives three bytes.
        if (!ParseHexBytes(value, &atr) || atr.size() > kMaxAtr)
            return false;
        card_.SetAtr(std::move(atr));
    }
    else
        return false;
    return true;
}

bool K7Card::SetFault(const std::vector<std::string> &words)
{
    emucard::K7DeviceFaults &faults = device_.Faults();
    const std::string &name = words[0];
    // Faults without arguments are handled here completely, so a lone name that needs arguments,
    // such as "nth", is refused in this block.
    if (words.size() == 1) {
        if (name == "out-of-order")
            faults.outOfOrderOffset = true;
        else if (name == "oversize-chunk")
            faults.oversizeChunk = true;
        else if (name == "total-too-small")
            faults.totalTooSmall = true;
        else if (name == "endless-busy")
            faults.endlessBusy = true;
        else if (name == "endless-61xx")
            faults.endless61xx = true;
        else if (name == "clear") {
            // Assigning fresh structures ends the faults of both layers, including the counted
            // ones armed below, since they live in the card's fault structure.
            faults = emucard::K7DeviceFaults{};
            card_.Faults() = emucard::CardFaults{};
        } else
            return false;
        return true;
    }
    // nth INS N SW and remove-at INS N: the N-th command of that
    // instruction from now on is answered with SW, or pulls the token,
    // unexecuted.
    uint16_t ins = 0, status = 0;
    unsigned nth = 0;
    // Counting starts at 1, so N = 0 is refused. "nth A4 2 6A82" arms status 6A82 for the second
    // A4 command from now on.
    if (words.size() == 4 && name == "nth" && ParseHex16(words[1], &ins) && ins <= 0xFF &&
        ParseCount(words[2], &nth) && nth > 0 && ParseHex16(words[3], &status)) {
        card_.Faults().counted.ArmStatus(static_cast<uint8_t>(ins), nth, status);
        return true;
    }
    if (words.size() == 3 && name == "remove-at" && ParseHex16(words[1], &ins) && ins <= 0xFF &&
        ParseCount(words[2], &nth) && nth > 0) {
        card_.Faults().counted.ArmPull(static_cast<uint8_t>(ins), nth);
        return true;
    }
    // status INS SW: the instruction is answered with that word, unexecuted.
    if (words.size() == 3 && name == "status" && ParseHex16(words[1], &ins) && ins <= 0xFF &&
        ParseHex16(words[2], &status)) {
        // Arming the same instruction again replaces its earlier word.
        card_.Faults().statusByIns[static_cast<uint8_t>(ins)] = status;
        return true;
    }
    // answer INS HEX: the instruction is answered with exactly those bytes;
    // answer-at INS N HEX: only its N-th command from now on, once.
    emucard::Bytes bytes;
    // The bytes are parsed last, after the name and the numbers have matched, so they are still
    // empty when the "answer" form below is tried.
    if (words.size() == 4 && name == "answer-at" && ParseHex16(words[1], &ins) && ins <= 0xFF &&
        ParseCount(words[2], &nth) && nth > 0 && ParseHexBytes(words[3], &bytes) && !bytes.empty()) {
        card_.Faults().counted.ArmAnswer(static_cast<uint8_t>(ins), nth, std::move(bytes));
        return true;
    }
    if (words.size() == 3 && name == "answer" && ParseHex16(words[1], &ins) && ins <= 0xFF &&
        ParseHexBytes(words[2], &bytes)) {
        card_.Faults().answerByIns[static_cast<uint8_t>(ins)] = std::move(bytes);
        return true;
    }
    // Reached by an unknown name, a wrong number of words or an argument that does not parse;
    // nothing has been armed then.
    return false;
}

bool K7Card::Personalise(const PersonalisationRequest &request, std::string *error)
{
    // Tested before the casts below, which would otherwise shorten a value silently: 300 tries
    // would become 44.
    if (request.soTries > 0xFF || request.userTries > 0xFF || request.rsaKeyFiles > 0xFF ||
        request.sm2KeyFiles > 0xFF) {
        *error = "tries and key files are single bytes";
        return false;
    }
    emucard::K7Personalisation values;
    values.label = request.label;
    values.soPin = request.soPin;
    values.userPin = request.userPin;
    values.soTries = static_cast<uint8_t>(request.soTries);
    values.userTries = static_cast<uint8_t>(request.userTries);
    values.rsaKeyFiles = static_cast<uint8_t>(request.rsaKeyFiles);
    values.sm2KeyFiles = static_cast<uint8_t>(request.sm2KeyFiles);
    values.publicZone = static_cast<uint16_t>(request.publicZone);
    values.privateZone = static_cast<uint16_t>(request.privateZone);
    return emucard::PersonaliseK7(card_, values, error);
}

// Without a file id the result is the tree. With one it is the file's bytes in hexadecimal plus a
// newline, and an empty result from the lookup is passed on unchanged.
std::optional<std::string> K7Card::Files(std::optional<uint16_t> fid) const
{
    if (!fid)
        return emucard::ListFiles(card_.State().files);
    auto hex = emucard::FileContentHex(card_.State().files, *fid);
    if (hex)
        *hex += "\n";
    return hex;
}

TransferResult K7Transport::Control(const bus::Request &request, ITokenSide *)
{
    // Bit 7 of bmRequestType is the USB direction: 0xC0 reads from the token, 0x40 writes to it.
    const bool in = (request.bmRequestType & 0x80) != 0;
    // On a read the length is what the host wants back; on a write it is the number of bytes that
    // came along.
    const uint16_t length = static_cast<uint16_t>(in ? request.length : request.data.size());
    auto answer = device_.Control(request.bmRequestType, request.bRequest, request.wValue, request.wIndex,
                                  request.data, length);
    TransferResult result;
    // A request the device gives no answer to is reported as a stalled pipe, with no data.
    if (!answer) {
        result.status = bus::kPipeStalled;
        return result;
    }
    result.data.assign(answer->begin(), answer->end());
    return result;
}
