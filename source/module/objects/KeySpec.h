#pragma once

#include <cstdint>

class CP11ObjBase;

// A key's position in its container, from its class and one-byte usage flag:
// private keys by CKA_DECRYPT (true 2 exchange, false 5 signature), public
// keys by CKA_ENCRYPT (true 1, false 4); 0 for anything else. The key
// classes answer GetKeySpec with it.
uint32_t KeySpecOf(const CP11ObjBase &key);
