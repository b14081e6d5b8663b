// The module's INI file reader and writer, on a file in the temporary
// directory.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "core/CIniFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The process id keeps fuzzers running side by side off each other's file, and the static
    // makes one path serve all runs of a process.
    static const std::string path = "/tmp/fuzz_module_ini_" + std::to_string(getpid()) + ".ini";
    if (std::FILE *f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    CIniFile ini(path);
    ini.Load();
    for (uint32_t s = 0; s < ini.SectionCount(); ++s) {
        const std::string name = ini.SectionNameAt(s);
        for (uint32_t e = 0; e < ini.EntryCount(s); ++e)
            (void)ini.GetInt(name, ini.EntryNameAt(s, e), 0);
    }
    ini.Save();
    // Reads back what Save wrote over the fuzzed bytes, so the file may be removed only after this
    // load.
    CIniFile again(path);
    again.Load();
    std::remove(path.c_str());
    return 0;
}
