// A client's raw command bytes as the vendor command reads them. Nothing
// may be read outside the input, and an accepted command must account for
// every byte: header, length field, data and at most three Le bytes.
#include <cstdlib>

#include "drivers/RawApduParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    CApduCommand command;
    if (ParseRawApdu(data, size, &command) != CKR_OK)
        return 0;
    if (command.Data.size() != command.Lc || command.Lc > size || command.Le > 0xFFFFFF)
        std::abort();
    const uint64_t lengthField = size <= 5 ? size - 4 : (size > data[4] + 10u ? 3 : 1);
    if (size < 4 + lengthField + command.Lc || size - 4 - lengthField - command.Lc > 3)
        std::abort();
    return 0;
}
