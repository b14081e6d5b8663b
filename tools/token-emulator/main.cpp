// token-emulator: plays the module's USB tokens on the emulated bus.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BusWire.h"
#include "Paths.h"
#include "PersonalisationRequest.h"
#include "Personality.h"
#include "Server.h"

namespace {

int Usage()
{
    std::fprintf(stderr,
                 "usage: token-emulator plug --model k7|mass|hid [--location HEX] [--state FILE]\n"
                 "                          [--personalised [--label TEXT] [--so-pin PIN] [--user-pin PIN]\n"
                 "                           [--tries SO,USER] [--key-files RSA,SM2] [--zones PUBLIC,PRIVATE]]\n"
                 "       token-emulator unplug LOCATION\n"
                 "       token-emulator list\n"
                 "       token-emulator press LOCATION\n"
                 "       token-emulator refuse LOCATION\n"
                 "       token-emulator button LOCATION ok|cancel|timeout|pin-error|none   (mass, hid)\n"
                 "       token-emulator pin LOCATION user|so PIN   (k7: the PIN changed behind the host's back)\n"
                 "       token-emulator fault LOCATION transfer-error [COUNT]|remove-mid-transfer [AFTER]|delay MS|clear\n"
                 "       token-emulator fault LOCATION out-of-order|oversize-chunk|total-too-small|endless-busy|\n"
                 "                                     endless-61xx|status INS SW|answer INS HEX|\n"
                 "                                     nth INS N SW|remove-at INS N|\n"
                 "                                     answer-at INS N HEX              (k7)\n"
                 "       token-emulator option LOCATION busy N|echo on|off|empty N|split N|\n"
                 "                                      version-6c16 on|off|lenient-select on|off|atr HEX|\n"
                 "                                      private-needs-login on|off   (k7)\n"
                 "       token-emulator fault LOCATION exclusive-device N|exclusive-interface N|cbw-aborted N|\n"
                 "                                     cbw-timeout N|not-ready N|stall-after K|short-data K|\n"
                 "                                     wrong-marker|status INS SW|nth INS N SW|answer INS HEX|\n"
                 "                                     answer-at INS N HEX   (mass, hid; N may be endless)\n"
                 "       token-emulator option LOCATION clear-status on|off|user-tries HEX|card-code HEX|\n"
                 "                                      a002-size N|a003-size N|must-change on|off|\n"
                 "                                      confirm-verify|confirm-change|confirm-sign|\n"
                 "                                      confirm-decipher on|off|reset-answer SW|\n"
                 "                                      device-key-bits N|split N|user-pin TEXT   (mass, hid)\n"
                 "       token-emulator count LOCATION\n"
                 "       token-emulator log LOCATION [clear]\n"
                 "       token-emulator files LOCATION [FID]\n"
                 "       token-emulator save LOCATION FILE\n"
                 "       token-emulator write-file LOCATION FID FILE\n"
                 "       token-emulator stop\n");
    return 2;
}

// The server runs elsewhere (cwd "/"): it gets the state file's absolute path.
bool AbsolutePath(const std::string &path, std::string *out)
{
    if (path.empty() || path.find_first_of(" \t\n") != std::string::npos)
        return false;
    if (path[0] == '/') {
        *out = path;
        return true;
    }
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd))
        return false;
    *out = std::string(cwd) + "/" + path;
    return true;
}

// Prints the server's reply: its payload on stdout, an error on stderr.
int Finish(bool sent, const std::string &reply)
{
    if (!sent) {
        std::fprintf(stderr, "token-emulator: no emulator is running\n");
        return 1;
    }
    if (reply.rfind("ok\n", 0) == 0) {
        std::fputs(reply.c_str() + 3, stdout);
        return 0;
    }
    std::fprintf(stderr, "token-emulator: %s\n", reply.c_str());
    return 1;
}

// The personalisation options after --personalised; false on a bad one.
bool PersonalisationOption(const std::string &option, const std::string &value, PersonalisationRequest *request)
{
    if (option == "--label")
        request->label = value;
    else if (option == "--so-pin")
        request->soPin.assign(value.begin(), value.end());
    else if (option == "--user-pin")
        request->userPin.assign(value.begin(), value.end());
    else if (option == "--tries")
        return ParsePair(value, &request->soTries, &request->userTries);
    else if (option == "--key-files")
        return ParsePair(value, &request->rsaKeyFiles, &request->sm2KeyFiles);
    else if (option == "--zones")
        return ParsePair(value, &request->publicZone, &request->privateZone);
    else
        return false;
    return true;
}

int Plug(const EmulatorPaths &paths, int argc, char **argv)
{
    std::string model, location = "-", state = "-";
    bool personalised = false, personalisationGiven = false;
    PersonalisationRequest personalisation = PersonalisationRequest::Defaults();
    for (int i = 2; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--personalised") {
            personalised = true;
            continue;
        }
        if (i + 1 >= argc)
            return Usage();
        std::string value = argv[++i];
        if (option == "--model")
            model = value;
        else if (option == "--location")
            location = value;
        else if (option == "--state")
            state = value;
        else if (PersonalisationOption(option, value, &personalisation))
            personalisationGiven = true;
        else
            return Usage();
    }
    if (!FindModel(model) || (personalisationGiven && !personalised))
        return Usage();
    uint32_t parsed;
    if (location != "-" && !bus::ParseLocation(location, &parsed)) {
        std::fprintf(stderr, "token-emulator: bad location %s\n", location.c_str());
        return 2;
    }
    if (state != "-" && !AbsolutePath(state, &state)) {
        std::fprintf(stderr, "token-emulator: bad state file path\n");
        return 2;
    }
    if (!EnsureServer(paths)) {
        std::fprintf(stderr, "token-emulator: cannot start the emulator\n");
        return 1;
    }
    std::string line = "plug " + model + " " + location + " " + state;
    if (personalised)
        line += " personalised " + personalisation.Encode();
    std::string reply;
    bool sent = SendCommand(paths, line, &reply);
    explicit_bzero(line.data(), line.size());
    return Finish(sent, reply);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return Usage();
    std::string verb = argv[1];
    EmulatorPaths paths;
    if (!ResolvePaths(&paths)) {
        std::fprintf(stderr, "token-emulator: no private folder to meet the module in (the recorded one, "
                             "$XDG_RUNTIME_DIR/varnex, /run/user/<uid>/varnex, ${TMPDIR:-/tmp}/varnex-<uid>)\n");
        return 1;
    }
    if (verb == "plug")
        return Plug(paths, argc, argv);
    std::string line = verb;
    if (verb == "list" || verb == "stop") {
        if (argc != 2)
            return Usage();
    } else if (verb == "write-file") {
        std::string path;
        if (argc != 5 || !AbsolutePath(argv[4], &path))
            return Usage();
        line += std::string(" ") + argv[2] + " " + argv[3] + " " + path;
    } else if (verb == "unplug" || verb == "press" || verb == "refuse" || verb == "count") {
        if (argc != 3)
            return Usage();
        line += std::string(" ") + argv[2];
    } else if (verb == "pin") {
        if (argc != 5)
            return Usage();
        line += std::string(" ") + argv[2] + " " + argv[3] + " " + argv[4];
    } else if (verb == "button") {
        if (argc != 4)
            return Usage();
        line += std::string(" ") + argv[2] + " " + argv[3];
    } else if (verb == "save") {
        std::string file;
        if (argc != 4 || !AbsolutePath(argv[3], &file))
            return Usage();
        line += std::string(" ") + argv[2] + " " + file;
    } else if (verb == "files") {
        if (argc != 3 && argc != 4)
            return Usage();
        for (int i = 2; i < argc; ++i)
            line += std::string(" ") + argv[i];
    } else if (verb == "log") {
        if (argc != 3 && !(argc == 4 && std::strcmp(argv[3], "clear") == 0))
            return Usage();
        for (int i = 2; i < argc; ++i)
            line += std::string(" ") + argv[i];
    } else if (verb == "fault" || verb == "option") {
        if (argc < 4 || argc > 7 || (verb == "option" && argc != 5))
            return Usage();
        for (int i = 2; i < argc; ++i)
            line += std::string(" ") + argv[i];
    } else {
        return Usage();
    }
    std::string reply;
    bool sent = SendCommand(paths, line, &reply);
    if (!sent && verb == "stop")
        return 0;  // nothing to stop
    return Finish(sent, reply);
}
