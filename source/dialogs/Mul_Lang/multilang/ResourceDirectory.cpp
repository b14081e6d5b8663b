/*
 * Asks the dynamic linker which binary holds this code and builds the directory from that path, or
 * returns an empty string when the lookup fails.
 */
#include "multilang/ResourceDirectory.h"

#include <dlfcn.h>

namespace kelvo {

std::string ResourceDirectory()
{
    Dl_info info{};
    if (!::dladdr(reinterpret_cast<void *>(&ResourceDirectory), &info) || !info.dli_fname)
        return {};
    std::string binary(info.dli_fname);
    const size_t slash = binary.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string(".") : binary.substr(0, slash);
    return dir + "/../share/Promptory/";
}

} // namespace kelvo
