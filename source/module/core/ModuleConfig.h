#pragma once

#include <cstdint>

// The compiled-in configuration of the module. Nothing writes these records;
// the card keys come from the build settings.

#pragma pack(push, 1)
struct ModuleConfig {
    uint16_t StoreVersion;
    char IpcNamePrefix[40];
    char LibraryDescription[33];
    char LibraryManufacturer[33];
    char TokenManufacturer[33];
    char TokenModel[17];
    uint32_t UserPinMinLen;
    uint32_t UserPinMaxLen;
    uint32_t SoPinMinLen;
    uint32_t SoPinMaxLen;
    uint8_t CardCode[4];
};

// First token model (control-pipe token).
struct TokenModelConfig {
    char ApplicationName[16];
    uint8_t UserPinRef;
    uint8_t SoPinRef;
    uint8_t KeyIds[14];
    char PseName[16];
    uint8_t TransportKey[16];
    uint8_t MacKey[16];
    uint8_t ApplicationAid[16];
    char ApplicationDfName[16];
    uint8_t Pkcs15Aid[16];
    uint8_t KeyFileTemplate[16];
    uint8_t SmKey[16];
};

// Banking token, one record per transport (mass storage, HID).
struct BankingTokenModelConfig {
    uint8_t KeyIds[16];
    char ApplicationName[16];
    uint8_t SmKey[16];
    uint8_t MacKey[8];
};
#pragma pack(pop)

extern const ModuleConfig g_ModuleConfig;
extern const TokenModelConfig g_K7ModelConfig;
// [0] mass-storage driver, [1] HID driver.
extern const BankingTokenModelConfig g_BankingModelConfigs[2];

// Second card-OS version accepted beside ModuleConfig::CardCode.
inline constexpr uint8_t kBankingCardCode[4] = {0x00, 0x14, 0x00, 0x00};
