// token-emulator: plays the module's USB tokens on the emulated bus.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BusWire.h"
#include "CommandTable.h"
#include "Paths.h"
#include "PersonalisationRequest.h"
#include "Personality.h"
#include "Server.h"

namespace {

// A command line the tables do not take.
int Usage()
{
    std::fputs("token-emulator: bad command line; token-emulator --help lists what it takes\n", stderr);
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
// A banking token has no SO PIN: its --tries is the user PIN's alone.
bool PersonalisationOption(const std::string &option, const std::string &value, bool banking,
                           PersonalisationRequest *request)
{
    if (option == "--label")
        request->label = value;
    else if (option == "--so-pin")
        request->soPin.assign(value.begin(), value.end());
    else if (option == "--user-pin")
        request->userPin.assign(value.begin(), value.end());
    else if (option == "--tries" && banking)
        return ParseNumber(value, &request->userTries);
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
    bool personalised = false;
    std::vector<std::pair<const cli::PlugOption *, std::string>> personalisationOptions;
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        const cli::PlugOption *known = cli::FindPlugOption(option);
        if (!known || (known->value && i + 1 >= argc))
            return Usage();
        if (!known->value) {
            personalised = true;  // --personalised, the one switch
            continue;
        }
        const std::string value = argv[++i];
        if (known->personalisation)
            personalisationOptions.emplace_back(known, value);
        else if (option == "--model")
            model = value;
        else if (option == "--location")
            location = value;
        else
            state = value;
    }
    const ModelInfo *info = FindModel(model);
    if (!info || (!personalisationOptions.empty() && !personalised))
        return Usage();
    const bool banking = model != "k7";
    PersonalisationRequest personalisation = PersonalisationRequest::Defaults();
    for (auto &[option, value] : personalisationOptions) {
        const bool forModel = option->models & (banking ? cli::kBanking : cli::kK7);
        const bool taken = forModel && PersonalisationOption(option->name, value, banking, &personalisation);
        explicit_bzero(value.data(), value.size());
        if (!taken)
            return Usage();
    }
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
    const std::string verb = argv[1];
    if (verb == "help" || verb == "--help" || verb == "-h") {
        std::fputs(cli::UsageText().c_str(), stdout);
        return 0;
    }
    const cli::Command *command = cli::FindCommand(verb);
    const int words = argc - 2;
    if (!command || words < command->minWords || words > command->maxWords)
        return Usage();
    // option and fault: only the names the tables list, with their arity.
    if (verb == "option" || verb == "fault") {
        const cli::Setting *setting = cli::FindSetting(verb, argv[3]);
        const int settingWords = argc - 4;
        if (!setting || settingWords < setting->minWords || settingWords > setting->maxWords)
            return Usage();
    }
    EmulatorPaths paths;
    if (!ResolvePaths(&paths)) {
        std::fprintf(stderr, "token-emulator: no private folder to meet the module in (the recorded one, "
                             "$XDG_RUNTIME_DIR/varnex, /run/user/<uid>/varnex, ${TMPDIR:-/tmp}/varnex-<uid>)\n");
        return 1;
    }
    if (verb == "plug")
        return Plug(paths, argc, argv);
    std::string line = verb;
    for (int i = 2; i < argc; ++i) {
        std::string word = argv[i];
        if (i - 1 == command->pathWord && !AbsolutePath(argv[i], &word))
            return Usage();
        line += " " + word;
    }
    std::string reply;
    bool sent = SendCommand(paths, line, &reply);
    explicit_bzero(line.data(), line.size());  // "pin" and "option user-pin" carry PINs
    if (!sent && verb == "stop")
        return 0;  // nothing to stop
    return Finish(sent, reply);
}
