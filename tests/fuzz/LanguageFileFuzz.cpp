// Language files and INI texts of the dialog framework, as read from disk.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "multilang/IniFile.h"
#include "multilang/MultiLanguage.h"
#include "multilang/WindowTextFormat.h"
#include "multilang/WindowTexts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The copy supplies the terminating zero, because the loaders below get a pointer without a
    // length.
    const std::string text(reinterpret_cast<const char *>(data), size);

    kelvo::IniFile doc;
    if (doc.Load(text.c_str())) {
        // The call with a null buffer returns the length needed, and one byte is added for the
        // terminator. The written text must then load again without a memory error; its content is
        // not compared.
        std::vector<char> out(doc.Output(nullptr) + 1);
        doc.Output(out.data());
        kelvo::IniFile again;
        again.Load(out.data());
    }

    kelvo::MultiLanguage table;
    table.LoadData(text.c_str());
    for (size_t i = 0; i < kelvo::kWindowTextCount; ++i) {
        const auto &entry = kelvo::kWindowTexts[i];
        const std::string shown = table.GetString(entry.id, entry.english);
        (void)kelvo::FormatWindowText(shown, {3, 12});
    }
    (void)table.GetNumber("FontHeight", 8);
    return 0;
}
