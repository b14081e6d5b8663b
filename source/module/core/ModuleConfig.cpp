/*
 * Defines the constant records that describe the library, its PIN limits and the token models. The
 * initialisers are positional, so their order must follow the packed structs in the header.
 */
#include "core/ModuleConfig.h"

#include "BuildSettings.h"

const ModuleConfig g_ModuleConfig = {
    0x0100,
    VARNEX_IPC_NAME_PREFIX,
    "Corvalent PKCS#11 Library.",
    "Morvane Technologies Co., Ltd.",
    "Morvane Technologies Co., Ltd.",
    "KelvoK6",
    4,
    16,
    4,
    16,
    {0x03, 0x80, 0x00, 0x00},
};

// Arrays given fewer values than they hold are filled with zeros: KeyIds lists 9 of its 14 bytes
// here.
const TokenModelConfig g_K7ModelConfig = {
    "CORVALENT-QXPK",
    0x00,
    0x01,
    {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09},
    "1PAY.SYS.DDF01",
    {VARNEX_TRANSPORT_KEY_BYTES},
    {VARNEX_MAC_KEY_BYTES},
    {0xA0, 0x00, 0x00, 0x00, 0x03, 0x86, 0x98, 0x07, 0x03},
    "CORVALENT-QXPK",
    {0xA0, 0x00, 0x00, 0x00, 0x63, 'P', 'K', 'C', 'S', '-', '1', '5'},
    {0x26, 0x27, 0x63, 0x98, 0x77, 0x35},
    {VARNEX_SM_KEY_BYTES},
};

// Both transports hold equal values, yet each has its own record, so a change meant for both must
// be made twice.
const BankingTokenModelConfig g_BankingModelConfigs[2] = {
    {
        {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09},
        "CORVALENT-QXPK",
        {VARNEX_SM_KEY_BYTES},
        {VARNEX_MAC_KEY_BYTES},
    },
    {
        {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09},
        "CORVALENT-QXPK",
        {VARNEX_SM_KEY_BYTES},
        {VARNEX_MAC_KEY_BYTES},
    },
};
