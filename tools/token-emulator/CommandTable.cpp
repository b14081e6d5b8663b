/*
 * Keeps the emulator's vocabulary in three constant tables: verbs, plug options, and the names
 * that "option" and "fault" take. The Find functions look a word up in them, and UsageText prints
 * the same rows as help, so a new row shows up in both at once. Word counts and model masks are
 * only stored here; applying them to a command line is left to the caller. The tables never
 * change, so the returned pointers and spans stay valid for the whole run.
 */
#include "CommandTable.h"

#include <algorithm>
#include <cstring>

namespace cli {

namespace {

// The three numbers are the fewest words, the most words and the path word, all counted without
// the verb. They are plain integers side by side, so the compiler does not notice two of them
// swapped. For example, "save LOCATION FILE" takes exactly 2 words and its word 2 is the path,
// while "plug" needs at least 2 because --model brings its value along. The order of the rows is
// their order in the usage text.
constexpr Command kCommands[] = {
    {"plug", "--model MODEL [OPTION...]", 2, 64, 0, kEveryModel, "plugs a token in; prints its location id"},
    {"unplug", "LOCATION", 1, 1, 0, kEveryModel, "pulls the token out"},
    {"list", "", 0, 0, 0, kEveryModel, "location, model, state file, APDU count per token"},
    {"press", "LOCATION", 1, 1, 0, kEveryModel, "presses the token's button"},
    {"refuse", "LOCATION", 1, 1, 0, kEveryModel, "refuses on the token's button"},
    {"button", "LOCATION STATE", 2, 2, 0, kBanking, "the key's outcome: ok, cancel, timeout, pin-error or none"},
    {"pin", "LOCATION user|so PIN", 3, 3, 0, kK7, "sets the PIN behind the host's back (the card makes the digest)"},
    {"option", "LOCATION NAME VALUE", 3, 3, 0, kEveryModel, "switches a behaviour (NAMEs below)"},
    {"fault", "LOCATION NAME [ARG...]", 2, 5, 0, kEveryModel, "arms a fault (NAMEs below)"},
    {"count", "LOCATION", 1, 1, 0, kEveryModel, "APDUs since plug-in: \"total N\", then \"INS N\" lines"},
    {"log", "LOCATION [clear]", 1, 2, 0, kEveryModel, "one line per APDU since plug-in (or the last clear)"},
    {"files", "LOCATION [FID]", 1, 2, 0, kEveryModel, "the file tree, or one file's bytes in hexadecimal"},
    {"save", "LOCATION FILE", 2, 2, 2, kEveryModel, "the card as it is now, as a new state file"},
    {"write-file", "LOCATION FID FILE", 3, 3, 3, kBanking, "FILE's bytes at offset 0 of the EF"},
    {"stop", "", 0, 0, 0, kEveryModel, "pulls every token, ends the server"},
    {"help", "", 0, 0, 0, kEveryModel, "this text (also --help)"},
};

// A null value marks a switch that takes no word after it, as --personalised does. The flag after
// the value text marks the options that are valid only together with --personalised, and it is
// also what puts the star before them in the usage text.
constexpr PlugOption kPlugOptions[] = {
    {"--model", "k7|mass|hid", false, kEveryModel, "the token model (required)"},
    {"--location", "HEX", false, kEveryModel, "its location id; default the first free one"},
    {"--state", "FILE", false, kEveryModel, "its state file; default the location's"},
    {"--personalised", nullptr, false, kEveryModel, "a token as it is handed out, ready to use"},
    {"--label", "TEXT", true, kEveryModel, "the store's label"},
    {"--user-pin", "PIN", true, kEveryModel, "the user PIN"},
    {"--tries", "SO,USER|USER", true, kEveryModel, "the PINs' tries (k7: SO,USER; mass, hid: USER)"},
    {"--so-pin", "PIN", true, kK7, "the SO PIN"},
    {"--key-files", "RSA,SM2", true, kK7, "key containers of each kind"},
    {"--zones", "PUBLIC,PRIVATE", true, kK7, "bytes of the store's public and private files"},
};

// Rows are found by verb and name together, and the word counts start after the name: "fault
// LOCATION nth A4 2 6A82" has 3. The example must stay within those counts. A row makes a name
// known and listed but has no effect of its own; K7Card::SetOption and K7Card::SetFault, for
// instance, compare the same strings again, so a renamed row has to be renamed there too.
constexpr Setting kSettings[] = {
    // The server's own, on every model's transfers.
    {"fault", "transfer-error", "[COUNT]", 0, 1, kEveryModel, "1", "fails COUNT transfers (1)"},
    {"fault", "remove-mid-transfer", "[AFTER]", 0, 1, kEveryModel, "5", "pulls the token instead of answering"},
    {"fault", "delay", "MS", 1, 1, kEveryModel, "0", "holds the next answer back"},
    {"fault", "clear", "", 0, 0, kEveryModel, "", "ends every armed fault"},
    // Command faults of both cards.
    {"fault", "status", "INS SW", 2, 2, kEveryModel, "A4 6A82", "the instruction answered SW, unexecuted"},
    {"fault", "nth", "INS N SW", 3, 3, kEveryModel, "A4 2 6A82", "only its N-th command from now on"},
    {"fault", "answer", "INS HEX", 2, 2, kEveryModel, "A4 9000", "the instruction answered with exactly HEX"},
    {"fault", "answer-at", "INS N HEX", 3, 3, kEveryModel, "A4 2 9000", "only its N-th command, once"},
    {"fault", "remove-at", "INS N", 2, 2, kK7, "A4 2", "pulls the token at that command"},
    // The first model's framing.
    {"fault", "out-of-order", "", 0, 0, kK7, "", "first answer frame at offset 10"},
    {"fault", "oversize-chunk", "", 0, 0, kK7, "", "an answer chunk of 59 bytes"},
    {"fault", "total-too-small", "", 0, 0, kK7, "", "an answer total below its data"},
    {"fault", "endless-busy", "", 0, 0, kK7, "", "busy frames for ever"},
    {"fault", "endless-61xx", "", 0, 0, kK7, "", "every command answered 61 10"},
    // The banking transports (N may be endless).
    {"fault", "exclusive-device", "N", 1, 1, kBanking, "1", "refuses N device opens"},
    {"fault", "exclusive-interface", "N", 1, 1, kBanking, "1", "refuses N interface claims"},
    {"fault", "cbw-aborted", "N", 1, 1, kBanking, "1", "aborts N command blocks"},
    {"fault", "cbw-timeout", "N", 1, 1, kBanking, "1", "lets N command blocks time out"},
    {"fault", "not-ready", "N", 1, 1, kBanking, "1", "N commands answered not ready"},
    {"fault", "repeat-packet", "N", 1, 1, kBanking, "1", "the next answer's first packet N times more"},
    {"fault", "stall-after", "K", 1, 1, kBanking, "1", "the next answer stalls after K bytes"},
    {"fault", "short-data", "K", 1, 1, kBanking, "1", "the next answer ends after K bytes, status good (0: at once)"},
    {"fault", "final-status", "S", 1, 1, kBanking, "1", "the next status block's status byte"},
    {"fault", "wrong-marker", "", 0, 0, kBanking, "", "the handshake's proof does not show the marker"},

    {"option", "ciphers", "absent|present", 1, 1, kEveryModel, "present", "the cipher commands answer 9090 when absent"},
    {"option", "split", "N", 1, 1, kEveryModel, "0", "answers above N bytes come in 61xx pieces"},
    {"option", "latency", "MS", 1, 1, kEveryModel, "0", "every APDU answered MS milliseconds late (0: at once)"},
    {"option", "busy", "N", 1, 1, kK7, "0", "N busy transfers (00 00) before an answer"},
    {"option", "echo", "on|off", 1, 1, kK7, "off", "a copy of the last command frame first, once"},
    {"option", "empty", "N", 1, 1, kK7, "0", "N empty frames (total 0) before an answer"},
    {"option", "version-6c16", "on|off", 1, 1, kK7, "off", "the version command answers 6C16 unless Le is 16"},
    {"option", "lenient-select", "on|off", 1, 1, kK7, "off", "SELECT by file id searches the whole tree"},
    {"option", "atr", "HEX", 1, 1, kK7, "3B0201", "the reset answer"},
    {"option", "private-needs-login", "on|off", 1, 1, kK7, "off", "A003 answers 6982 until the user PIN is verified"},
    {"option", "clear-status", "on|off", 1, 1, kBanking, "off", "a status word alone goes in the clear"},
    {"option", "user-tries", "HEX", 1, 1, kBanking, "55", "the user PIN's retry byte"},
    {"option", "card-code", "HEX", 1, 1, kBanking, "00140000", "the card code"},
    {"option", "a002-size", "N", 1, 1, kBanking, "4096", "bytes of EF A002"},
    {"option", "a003-size", "N", 1, 1, kBanking, "4096", "bytes of EF A003"},
    {"option", "record-9001", "on|off", 1, 1, kBanking, "off", "a stored key record answers 9001"},
    {"option", "must-change", "on|off", 1, 1, kBanking, "off", "a right PIN answers 6400"},
    {"option", "confirm-verify", "on|off", 1, 1, kBanking, "off", "the operation waits for the key (9001)"},
    {"option", "confirm-change", "on|off", 1, 1, kBanking, "off", "the same for the PIN change"},
    {"option", "confirm-sign", "on|off", 1, 1, kBanking, "off", "the same for signatures"},
    {"option", "confirm-decipher", "on|off", 1, 1, kBanking, "off", "the same for decipherment"},
    {"option", "reset-answer", "SW", 1, 1, kBanking, "9000", "the application reset's answer"},
    {"option", "device-key-bits", "N", 1, 1, kBanking, "1024", "a new device key of N bits"},
    {"option", "user-pin", "TEXT", 1, 1, kBanking, "12345678", "sets the user PIN"},
};

const char *ModelsText(uint8_t models)
{
    // The argument is a bit mask, and kEveryModel is 1 | 2 = 3, which lands in the default. With a
    // third model bit, a mask of two models would also be printed as "every model", so this switch
    // has to grow along with the enum.
    switch (models) {
    case kK7: return "k7";
    case kBanking: return "mass, hid";
    default: return "every model";
    }
}

// Appends one row of the usage text: the indented left part, the models column, then the note.
void Line(std::string *out, const std::string &left, size_t width, uint8_t models, const char *note)
{
    std::string line = "  " + left;
    // Taking the larger of the two sizes keeps at least one blank before the models column. "
    // list" has 6 characters and is padded to 44, while a left part of 50 characters grows to 51
    // and pushes its columns to the right instead of being cut.
    line.resize(std::max(line.size() + 1, width), ' ');
    std::string modelColumn = ModelsText(models);
    // The longest text, "every model", has 11 characters and so keeps two blanks before the note.
    // A text of more than 13 would be cut here, unlike the left part above.
    modelColumn.resize(13, ' ');
    *out += line + modelColumn + note + "\n";
}

}  // namespace

// The spans look straight into the static arrays, so nothing is copied and the rows come in table
// order.
std::span<const Command> Commands() { return kCommands; }
std::span<const PlugOption> PlugOptions() { return kPlugOptions; }
std::span<const Setting> Settings() { return kSettings; }

// The match is exact and case-sensitive, and an unknown verb gives nullptr, which the caller must
// test before use. Comparing a std::string with the row's pointer compares the characters, not the
// addresses.
const Command *FindCommand(const std::string &verb)
{
    for (const Command &c : kCommands)
        if (verb == c.verb)
            return &c;
    return nullptr;
}

// The name includes its dashes: "--model" is found, "model" is not.
const PlugOption *FindPlugOption(const std::string &name)
{
    for (const PlugOption &o : kPlugOptions)
        if (name == o.name)
            return &o;
    return nullptr;
}

// Both words must match, so "status" is found under "fault" and gives nullptr under "option".
const Setting *FindSetting(const std::string &verb, const std::string &name)
{
    for (const Setting &s : kSettings)
        if (verb == s.verb && name == s.name)
            return &s;
    return nullptr;
}

std::string UsageText()
{
    // With a models column of 13, the notes normally start at column 57.
    constexpr size_t kWidth = 44;
    std::string out = "usage: token-emulator COMMAND [WORD...]\n\ncommands:\n";
    // The arguments text is never null in this table, so its first character can be tested; a verb
    // without arguments gets no trailing blank.
    for (const Command &c : kCommands)
        Line(&out, std::string(c.verb) + (*c.arguments ? " " : "") + c.arguments, kWidth, c.models, c.note);
    out += "\nplug options (the ones marked * only after --personalised):\n";
    // Here the value may be null, so the pointer itself is tested before a string is made from it.
    for (const PlugOption &o : kPlugOptions)
        Line(&out, std::string(o.personalisation ? "* " : "") + o.name + (o.value ? std::string(" ") + o.value : ""),
             kWidth, o.models, o.note);
    // The settings table is walked once per verb, which prints the options before the faults
    // although the table holds them the other way round.
    for (const char *verb : {"option", "fault"}) {
        // The verbs are C strings, so strcmp is needed; == would compare addresses.
        out += std::strcmp(verb, "option") == 0 ? "\noption LOCATION NAME VALUE, NAMEs:\n"
                                                 : "\nfault LOCATION NAME [ARG...], NAMEs:\n";
        for (const Setting &s : kSettings)
            if (std::strcmp(s.verb, verb) == 0)
                Line(&out, std::string(s.name) + (*s.arguments ? " " : "") + s.arguments, kWidth, s.models, s.note);
    }
    out += "\nLOCATION, FID, INS, SW and HEX are hexadecimal; N, K, S, MS, COUNT and AFTER decimal.\n";
    return out;
}

}  // namespace cli
