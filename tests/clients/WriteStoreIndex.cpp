// Writes a store index image (both directories empty) to the file named on
// the command line, for the emulator's write-file hook.
#include <cstdio>

#include "support/StoreImage.h"

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    const std::vector<uint8_t> image = storetest::MakeIndex();
    FILE *out = std::fopen(argv[1], "wb");
    if (!out)
        return 1;
    const bool written = std::fwrite(image.data(), 1, image.size(), out) == image.size();
    return std::fclose(out) == 0 && written ? 0 : 1;
}
