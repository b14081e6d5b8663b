#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "ipc/CProcessMutex.h"
#include "core/SecureBuffer.h"
#include "drivers/CApduCommand.h"
#include "drivers/DeviceInfo.h"
#include "drivers/IPinTriesKeeper.h"
#include "drivers/MechanismRow.h"
#include "drivers/PinInfo.h"
#include "pkcs11/varnex_pkcs11.h"

// Types of the slot and store subsystems that the interface only passes on.
class CSlot;
struct StoreInitParams;
struct StoreHeader;

// The abstract driver of one connected token. The rest of the module talks
// to a token only through these 78 operations, in this order (the numbers
// are the slots); a driver adds its own operations after them. Lengths are
// 64-bit, key indexes are 0-based key-container numbers (0 to 8).
class CTokenBase {
public:
    // Device handle meaning "no device": 2^32 - 1 in a 64-bit word.
    static constexpr uint64_t kNoDevice = 0x00000000FFFFFFFFull;
    static constexpr size_t kCachedPinLength = 16;

    // location: the USB location id as eight lower-case hex digits; it also
    // names the device mutex. The flag is read by no driver.
    CTokenBase(CSlot *owner, std::string location, bool firstProcess);
    CTokenBase(const CTokenBase &) = delete;
    CTokenBase &operator=(const CTokenBase &) = delete;

    /* 0, 1 */ virtual ~CTokenBase();
    /* 2 */ virtual uint32_t GetTokenType();
    /* 3 */ virtual CK_RV GetSerialNumber(uint8_t out[8]) = 0;
    /* 4 */ virtual uint32_t DestroyLock();
    // The device mutex, recursive per thread and shared by every process
    // with this token attached. Lock order: slot mutex, then device mutex,
    // then the store's area mutexes. CKR_CANT_LOCK when it fails.
    /* 5 */ virtual CK_RV BeginTransaction();
    /* 6 */ virtual CK_RV EndTransaction();
    /* 7 */ virtual CK_RV Reserved7() = 0;
    /* 8 */ virtual CK_RV GenerateRandom(uint8_t *out, uint64_t length) = 0;
    /* 9 */ virtual CK_RV InitToken(StoreInitParams *params, StoreHeader *header) = 0;
    /* 10 */ virtual CK_RV SelectApplication(const uint8_t *name, uint64_t length) = 0;
    /* 11 */ virtual CK_RV VerifyPin(bool transform, CK_USER_TYPE user, const uint8_t *pin, uint64_t length,
                                     uint16_t *statusWord) = 0;
    /* 12 */ virtual CK_RV InitUserPin(const void *initData, const uint8_t *pin, uint64_t length) = 0;
    /* 13 */ virtual CK_RV ChangePin(CK_USER_TYPE user, const uint8_t *oldPin, uint64_t oldLength,
                                     const uint8_t *newPin, uint64_t newLength, uint16_t *statusWord) = 0;
    /* 14 */ virtual CK_RV GetCachedPin(uint8_t out[16]);
    /* 15 */ virtual CK_RV GetPinInfo(PinInfo *out) = 0;
    /* 16 */ virtual uint8_t GetMaxKeyIndex(CK_MECHANISM_TYPE keyPairMechanism) = 0;
    /* 17 */ virtual uint8_t GetKeyContainerCount() = 0;
    /* 18 */ virtual CK_RV GenerateRsaKeyPair(uint8_t keyIndex, uint8_t secondKeyIndex, uint64_t modulusBits,
                                              const uint8_t *exponent, uint64_t exponentLength, uint8_t *publicKey,
                                              uint64_t *publicKeyLength) = 0;
    /* 19 */ virtual CK_RV ImportRsaPublicKey(uint8_t keyIndex, const uint8_t *modulus, uint64_t modulusLength,
                                              const uint8_t *exponent, uint64_t exponentLength) = 0;
    /* 20 */ virtual CK_RV RsaPkcsPrivateOperation(uint8_t keyIndex, const uint8_t *in, uint64_t inLength,
                                                   uint8_t *out, uint64_t *outLength) = 0;
    // Big-endian values; modulus and private exponent of the modulus length,
    // the CRT values of half of it.
    /* 21 */ virtual CK_RV ImportRsaPrivateKey(uint8_t keyIndex, const uint8_t *publicExponent,
                                               uint64_t exponentLength, uint64_t modulusBits, const uint8_t *modulus,
                                               const uint8_t *privateExponent, const uint8_t *p, const uint8_t *q,
                                               const uint8_t *dp, const uint8_t *dq, const uint8_t *qinv) = 0;
    // keyType: 0x2B RSA, 0x1B SM2.
    /* 22 */ virtual CK_RV KeyPairHook(uint8_t keyIndex, uint64_t keyType);
    /* 23 */ virtual CK_RV Sign(const CK_MECHANISM *mechanism, uint8_t keyIndex, uint64_t modulusLength,
                                const uint8_t *data, uint64_t dataLength, uint8_t *signature,
                                uint64_t *signatureLength, bool hashInModule) = 0;
    /* 24 */ virtual CK_RV RsaPrivateOperation(uint8_t keyIndex, const uint8_t *in, uint64_t inLength, uint8_t *out,
                                               uint64_t *outLength) = 0;
    /* 25 */ virtual CK_RV ReadRsaPublicKey(uint8_t keyIndex, uint8_t *modulus, uint64_t *modulusLength,
                                            uint8_t *exponent, uint64_t *exponentLength, uint8_t flag) = 0;
    /* 26 */ virtual CK_RV GenerateSm2KeyPair(uint8_t keyIndex, uint64_t unused1, uint64_t unused2, uint8_t *out,
                                              uint64_t *outLength) = 0;
    /* 27 */ virtual CK_RV ReadSm2PublicKey(uint8_t keyIndex, uint8_t *point, uint64_t *pointLength, uint8_t *second,
                                            uint64_t *secondLength) = 0;
    /* 28 */ virtual CK_RV Sm2Verify(uint8_t keyIndex, const uint8_t *hash, uint64_t hashLength,
                                     const uint8_t *signature, uint64_t signatureLength) = 0;
    /* 29 */ virtual CK_RV Sm2Encrypt(uint8_t keyIndex, const uint8_t *publicPoint, const uint8_t *in,
                                      uint64_t inLength, uint8_t *out, uint64_t *outLength) = 0;
    /* 30 */ virtual CK_RV Sm2Decrypt(uint8_t keyIndex, const uint8_t *in, uint64_t inLength, uint8_t *out,
                                      uint64_t *outLength) = 0;
    /* 31 */ virtual CK_RV ImportSm2PublicKey(uint8_t keyIndex, const uint8_t *point, uint64_t length) = 0;
    /* 32 */ virtual CK_RV ImportSm2PrivateKey(uint8_t keyIndex, const uint8_t *value, uint64_t length) = 0;
    /* 33 */ virtual CK_RV HashInit() = 0;
    /* 34 */ virtual CK_RV HashUpdate(const uint8_t *data, uint64_t length) = 0;
    /* 35 */ virtual CK_RV HashFinal(uint8_t *digest, uint64_t capacity) = 0;
    /* 36 */ virtual CK_RV GetMechanismList(CK_MECHANISM_TYPE *list, CK_ULONG *count) = 0;
    /* 37 */ virtual CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO *info) = 0;
    /* 38 */ virtual CK_RV GetModelName(char *out) = 0;
    /* 39 */ virtual CK_RV GetVersion(uint8_t out[2], const uint8_t *atr, uint64_t atrLength) = 0;
    /* 40 */ virtual CK_RV Connect() = 0;
    /* 41 */ virtual CK_RV ProbeOptionalMechanisms() = 0;
    // Every driver's Disconnect ends with MarkDisconnected.
    /* 42 */ virtual CK_RV Disconnect() = 0;
    /* 43 */ virtual CK_RV GetCosVersion(uint8_t out[4]) = 0;
    /* 44 */ virtual CK_RV GetAtr(uint8_t *out, uint64_t *length) = 0;
    /* 45 */ virtual CK_FLAGS GetPinFlags();
    // 46, 49, 68 to 71: the on-card ciphers' entry points, the same in
    // every driver (CTokenBaseCipher.cpp); the drivers chain CBC (47, 48,
    // 50, 51) and run the command loop (73) each their own way.
    /* 46 */ virtual CK_RV Ssf33EcbCrypt(CK_ULONG alg, const uint8_t *key, uint64_t keyLength, const uint8_t *in,
                                         uint8_t *out, uint64_t length, bool encrypt, bool firstBlock);
    /* 47 */ virtual CK_RV Ssf33CbcEncrypt(CK_ULONG alg, const uint8_t *key, uint64_t keyLength, uint8_t *iv,
                                           const uint8_t *in, uint8_t *out, uint64_t length) = 0;
    /* 48 */ virtual CK_RV Ssf33CbcDecrypt(CK_ULONG alg, const uint8_t *key, uint64_t keyLength, uint8_t *iv,
                                           const uint8_t *in, uint8_t *out, uint64_t length) = 0;
    /* 49 */ virtual CK_RV Scb2EcbCrypt(CK_ULONG alg, const uint8_t *key, uint64_t keyLength, const uint8_t *in,
                                        uint8_t *out, uint64_t length, bool encrypt, bool firstBlock);
    /* 50 */ virtual CK_RV Scb2CbcEncrypt(CK_ULONG alg, const uint8_t *key, uint64_t keyLength, uint8_t *iv,
                                          const uint8_t *in, uint8_t *out, uint64_t length) = 0;
    /* 51 */ virtual CK_RV Scb2CbcDecrypt(CK_ULONG alg, const uint8_t *key, uint64_t keyLength, uint8_t *iv,
                                          const uint8_t *in, uint8_t *out, uint64_t length) = 0;
    /* 52 */ virtual CK_RV Reserved52() = 0;
    // ReadBinary and UpdateBinary work on the file selected last; the file
    // id selects nothing.
    /* 53 */ virtual CK_RV ReadBinary(uint16_t fileId, uint8_t *out, uint64_t offset, uint64_t length) = 0;
    /* 54 */ virtual CK_RV UpdateBinary(uint16_t fileId, uint64_t offset, const uint8_t *data, uint64_t length) = 0;
    /* 55 */ virtual CK_RV SelectFileWithSize(uint16_t fileId, uint64_t *size) = 0;
    /* 56 */ virtual CK_RV SelectFile(uint16_t fileId) = 0;
    /* 57 */ virtual CK_RV Reserved57(uint16_t unused) = 0;
    /* 58 */ virtual CK_RV EraseCard(const uint8_t *authorisation, uint64_t length) = 0;
    /* 59 */ virtual CK_RV Reserved59() = 0;
    /* 60 */ virtual CK_RV WriteTaggedData(const uint8_t tag[2], const uint8_t *data, uint8_t length) = 0;
    // Zones 0, 1, 2 -> 0xA001, 0xA002, 0xA003; anything else 0xFFFF.
    /* 61 */ virtual uint16_t ZoneToFileId(uint64_t zone) = 0;
    /* 62 */ virtual CK_RV CheckStoreKind(uint32_t storeKind);
    /* 63 */ virtual CK_RV SendRawApdu(const uint8_t *command, uint64_t length, uint8_t *response,
                                       uint64_t *responseLength, uint64_t mode, const uint8_t *key,
                                       uint64_t keyLength);
    /* 64 */ virtual CK_RV GetDeviceInfo(DeviceInfo *info);
    /* 65 */ virtual CK_RV EraseToken(const uint8_t *credential, uint64_t length);
    /* 66 */ virtual CK_RV GetPinRetriesLeft(CK_USER_TYPE user, uint64_t *tries);
    /* 67 */ virtual CK_RV GetButtonStatus(uint8_t out[3]);
    /* 68 */ virtual CK_RV Ssf33CbcCrypt(CK_ULONG alg, const uint8_t *key, uint64_t keyLength, const uint8_t *in,
                                         uint8_t *out, uint64_t length, bool encrypt);
    /* 69 */ virtual CK_RV Ssf33KeyCrypt(CK_ULONG alg, CK_MECHANISM_TYPE mechanism, const uint8_t *key,
                                         uint64_t keyLength, const uint8_t *in, uint8_t *out, uint64_t length,
                                         bool encrypt, bool firstBlock);
    /* 70 */ virtual CK_RV Scb2CbcCrypt(CK_ULONG alg, const uint8_t *key, uint64_t keyLength, const uint8_t *in,
                                        uint8_t *out, uint64_t length, bool encrypt);
    /* 71 */ virtual CK_RV Scb2KeyCrypt(CK_ULONG alg, CK_MECHANISM_TYPE mechanism, const uint8_t *key,
                                        uint64_t keyLength, const uint8_t *in, uint8_t *out, uint64_t length,
                                        bool encrypt, bool firstBlock);
    /* 72 */ virtual CK_RV ImportSymmetricKey(uint64_t unused, uint8_t keyType, const uint8_t *key,
                                              uint64_t keyLength) = 0;
    /* 73 */ virtual CK_RV SymmetricCipher(uint8_t keyId, CK_MECHANISM_TYPE mechanism, const uint8_t *data,
                                           uint8_t *out, uint64_t length, bool encrypt) = 0;
    /* 74 */ virtual CK_RV ReadPinRetryByte(uint8_t pinKind, uint8_t *out) = 0;
    // Returns the card's status word, or 0xFFFF / 0xFFFE / 0xFFFD.
    /* 75 */ virtual uint16_t Transmit(CApduCommand *command, uint8_t *response, uint64_t *responseLength,
                                       const uint8_t *key, uint8_t keyLength, uint8_t mode, uint32_t timeoutMs) = 0;
    /* 76 */ virtual void OnBeginTransaction(uint64_t deviceHandle);
    /* 77 */ virtual void OnEndTransaction(uint64_t deviceHandle);

    // True when the mechanism table lists the type with CKF_HW.
    bool IsMechanismInHardware(CK_MECHANISM_TYPE type) const;
    // Ends what the card holds verified: the master file is selected, which
    // leaves the application and with it the PIN state, and the application
    // is entered again. The cached PIN goes with it.
    CK_RV EndCardLogin();
    // The copy of what the last verify sent (the PIN or its digest) goes;
    // every logout of the slot asks for it.
    void WipeCachedPin();
    // MD5 of the data with every 0xFF byte turned into 0xFE; empty for null.
    static SecureBuffer MakeDigest16(const uint8_t *data, uint64_t length);

    const std::string &Location() const { return location_; }
    CSlot *Owner() const { return owner_; }
    // Where the PIN retry bytes are kept between the card's answers; without
    // one every read asks the card. Set before the driver is shared.
    void SetPinTriesKeeper(IPinTriesKeeper *keeper) { pinTriesKeeper_ = keeper; }

protected:
    // Opens the device mutex under the location text, creating it when no
    // other process has. False when neither works.
    bool OpenDeviceLock();
    // Keeps at most 16 bytes of what a successful verify sent; a shorter
    // value leaves the rest as it was.
    void KeepCachedPin(const uint8_t *data, uint64_t length);
    // The device handle back to no device and the cached PIN wiped: the
    // common end of every driver's Disconnect.
    void MarkDisconnected();
    // The retry bytes (user, and security officer when withSo, else 0):
    // the kept ones, or else read from the card and kept.
    CK_RV CurrentPinTries(bool withSo, uint8_t tries[2]);
    // Before a command that may change a PIN's tries (a verify, a change,
    // an erasure, a raw command): the kept bytes are forgotten first, so a
    // process that ends before the answer leaves them unknown. True with
    // what was kept.
    bool ForgetPinTries(uint8_t known[2]);
    void ForgetPinTries()
    {
        uint8_t known[2];
        ForgetPinTries(known);
    }
    // After the card's answer to a verify of one PIN: a success gives that
    // PIN all its tries back, so the bytes known before are kept again with
    // it; any other answer leaves them for the next read.
    void NotePinVerified(bool so, uint16_t sw, bool wasKnown, const uint8_t known[2]);
    // Inserts a mechanism row unless its type is already present.
    void AddMechanism(CK_MECHANISM_TYPE type, CK_ULONG minKeySize, CK_ULONG maxKeySize, CK_FLAGS flags);
    template <size_t N> void AddMechanisms(const MechanismRow (&rows)[N])
    {
        for (const MechanismRow &row : rows)
            AddMechanism(row.type, row.minKeySize, row.maxKeySize, row.flags);
    }
    // GetMechanismList and GetMechanismInfo over the table, with the
    // length-query and short-buffer rules.
    CK_RV ListMechanisms(CK_MECHANISM_TYPE *list, CK_ULONG *count) const;
    CK_RV FindMechanism(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO *info) const;

    CSlot *owner_;
    CK_TOKEN_INFO tokenInfo_{}; // only flags is used: the PIN-status flags
    SecureBuffer cachedPin_;
    std::string location_;
    std::map<CK_MECHANISM_TYPE, CK_MECHANISM_INFO> mechanisms_;
    uint8_t keyContainerCount_ = 0; // 0: not yet known
    CProcessMutex deviceMutex_;
    uint64_t deviceHandle_ = kNoDevice;
    IPinTriesKeeper *pinTriesKeeper_ = nullptr;

private:
    // Whether the on-token application answers to its name.
    bool ApplicationAnswers();
};
