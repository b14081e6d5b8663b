#pragma once

#include <cstdint>
#include <memory>

#include "drivers/CTokenBase.h"
#include "drivers/IApduTransport.h"
#include "drivers/Sm2TokenCommands.h"

class IUsbDevice;
class IUsbInterface;

// Driver of the first token model: ISO/IEC 7816-4 commands in 64-byte
// frames over class requests on endpoint 0 (K7FrameCodec). Its files:
// CTokenK7.cpp (lifecycle, transport, mechanism table), CTokenK7Info.cpp
// (identity and PIN state), CTokenK7Pin.cpp (PIN and basic commands),
// CTokenK7Files.cpp (file commands), CTokenK7Init.cpp (card
// initialisation), CTokenK7Sm2.cpp (SM2 keys), CTokenK7Hash.cpp (on-card
// SM3), CTokenK7Rsa.cpp (RSA keys), CTokenK7Sign.cpp (SM2 signing),
// CTokenK7Cipher.cpp (on-card SSF33 and SCB2), CTokenK7Raw.cpp (raw
// APDUs, card erase, tagged data).
class CTokenK7 : public CTokenBase, private IApduTransport {
public:
    static constexpr uint32_t kDeviceType = 4;
    static constexpr uint16_t kProductId = 0x0702;
    static constexpr uint16_t kProductIdK4 = 0x0701;
    // GetModelName writes exactly this many characters and no terminator;
    // the caller's buffer must hold at least this many.
    static constexpr size_t kModelNameLength = 7;
    static constexpr uint32_t kCommandTimeoutMs = 10000;

    CTokenK7(CSlot *owner, std::string location, bool firstProcess);
    ~CTokenK7() override;

    uint32_t GetTokenType() override;
    CK_RV GetSerialNumber(uint8_t out[8]) override;
    CK_RV Reserved7() override;
    CK_RV GenerateRandom(uint8_t *out, uint64_t length) override;
    CK_RV InitToken(StoreInitParams *params, StoreHeader *header) override;
    CK_RV SelectApplication(const uint8_t *name, uint64_t length) override;
    CK_RV VerifyPin(bool transform, CK_USER_TYPE user, const uint8_t *pin, uint64_t length,
                    uint16_t *statusWord) override;
    CK_RV InitUserPin(const void *initData, const uint8_t *pin, uint64_t length) override;
    CK_RV ChangePin(CK_USER_TYPE user, const uint8_t *oldPin, uint64_t oldLength, const uint8_t *newPin,
                    uint64_t newLength, uint16_t *statusWord) override;
    CK_RV GetPinInfo(PinInfo *out) override;
    uint8_t GetMaxKeyIndex(CK_MECHANISM_TYPE keyPairMechanism) override;
    uint8_t GetKeyContainerCount() override;
    CK_RV GenerateRsaKeyPair(uint8_t keyIndex, uint8_t secondKeyIndex, uint64_t modulusBits,
                             const uint8_t *exponent, uint64_t exponentLength, uint8_t *publicKey,
                             uint64_t *publicKeyLength) override;
    CK_RV ImportRsaPublicKey(uint8_t keyIndex, const uint8_t *modulus, uint64_t modulusLength,
                             const uint8_t *exponent, uint64_t exponentLength) override;
    CK_RV RsaPkcsPrivateOperation(uint8_t keyIndex, const uint8_t *in, uint64_t inLength, uint8_t *out,
                                  uint64_t *outLength) override;
    CK_RV ImportRsaPrivateKey(uint8_t keyIndex, const uint8_t *publicExponent, uint64_t exponentLength,
                              uint64_t modulusBits, const uint8_t *modulus, const uint8_t *privateExponent,
                              const uint8_t *p, const uint8_t *q, const uint8_t *dp, const uint8_t *dq,
                              const uint8_t *qinv) override;
    CK_RV Sign(const CK_MECHANISM *mechanism, uint8_t keyIndex, uint64_t modulusLength, const uint8_t *data,
               uint64_t dataLength, uint8_t *signature, uint64_t *signatureLength, bool hashInModule) override;
    CK_RV RsaPrivateOperation(uint8_t keyIndex, const uint8_t *in, uint64_t inLength, uint8_t *out,
                              uint64_t *outLength) override;
    CK_RV ReadRsaPublicKey(uint8_t keyIndex, uint8_t *modulus, uint64_t *modulusLength, uint8_t *exponent,
                           uint64_t *exponentLength, uint8_t flag) override;
    CK_RV GenerateSm2KeyPair(uint8_t keyIndex, uint64_t unused1, uint64_t unused2, uint8_t *out,
                             uint64_t *outLength) override;
    CK_RV ReadSm2PublicKey(uint8_t keyIndex, uint8_t *point, uint64_t *pointLength, uint8_t *second,
                           uint64_t *secondLength) override;
    CK_RV Sm2Verify(uint8_t keyIndex, const uint8_t *hash, uint64_t hashLength, const uint8_t *signature,
                    uint64_t signatureLength) override;
    CK_RV Sm2Encrypt(uint8_t keyIndex, const uint8_t *publicPoint, const uint8_t *in, uint64_t inLength,
                     uint8_t *out, uint64_t *outLength) override;
    CK_RV Sm2Decrypt(uint8_t keyIndex, const uint8_t *in, uint64_t inLength, uint8_t *out,
                     uint64_t *outLength) override;
    CK_RV ImportSm2PublicKey(uint8_t keyIndex, const uint8_t *point, uint64_t length) override;
    CK_RV ImportSm2PrivateKey(uint8_t keyIndex, const uint8_t *value, uint64_t length) override;
    CK_RV HashInit() override;
    CK_RV HashUpdate(const uint8_t *data, uint64_t length) override;
    CK_RV HashFinal(uint8_t *digest, uint64_t capacity) override;
    CK_RV GetMechanismList(CK_MECHANISM_TYPE *list, CK_ULONG *count) override;
    CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO *info) override;
    // out: at least kModelNameLength bytes.
    CK_RV GetModelName(char *out) override;
    CK_RV GetVersion(uint8_t out[2], const uint8_t *atr, uint64_t atrLength) override;
    CK_RV Connect() override;
    CK_RV ProbeOptionalMechanisms() override;
    CK_RV Disconnect() override;
    CK_RV GetCosVersion(uint8_t out[4]) override;
    // *length: in, the capacity of out (at most that much is copied); out,
    // the bytes copied. A null out asks only for the length.
    CK_RV GetAtr(uint8_t *out, uint64_t *length) override;
    CK_RV Ssf33CbcEncrypt(CK_ULONG alg, const uint8_t *key, uint64_t keyLength, uint8_t *iv, const uint8_t *in,
                          uint8_t *out, uint64_t length) override;
    CK_RV Ssf33CbcDecrypt(CK_ULONG alg, const uint8_t *key, uint64_t keyLength, uint8_t *iv, const uint8_t *in,
                          uint8_t *out, uint64_t length) override;
    CK_RV Scb2CbcEncrypt(CK_ULONG alg, const uint8_t *key, uint64_t keyLength, uint8_t *iv, const uint8_t *in,
                         uint8_t *out, uint64_t length) override;
    CK_RV Scb2CbcDecrypt(CK_ULONG alg, const uint8_t *key, uint64_t keyLength, uint8_t *iv, const uint8_t *in,
                         uint8_t *out, uint64_t length) override;
    CK_RV Reserved52() override;
    // Offsets and lengths must stay within the 16-bit offset space:
    // offset + length above 0x10000 is refused before anything is sent.
    CK_RV ReadBinary(uint16_t fileId, uint8_t *out, uint64_t offset, uint64_t length) override;
    CK_RV UpdateBinary(uint16_t fileId, uint64_t offset, const uint8_t *data, uint64_t length) override;
    CK_RV SelectFileWithSize(uint16_t fileId, uint64_t *size) override;
    CK_RV SelectFile(uint16_t fileId) override;
    CK_RV Reserved57(uint16_t unused) override;
    CK_RV EraseCard(const uint8_t *authorisation, uint64_t length) override;
    CK_RV Reserved59() override;
    CK_RV WriteTaggedData(const uint8_t tag[2], const uint8_t *data, uint8_t length) override;
    uint16_t ZoneToFileId(uint64_t zone) override;
    CK_RV GetPinRetriesLeft(CK_USER_TYPE user, uint64_t *tries) override;
    CK_RV SendRawApdu(const uint8_t *command, uint64_t length, uint8_t *response, uint64_t *responseLength,
                      uint64_t mode, const uint8_t *key, uint64_t keyLength) override;
    CK_RV ImportSymmetricKey(uint64_t unused, uint8_t keyType, const uint8_t *key, uint64_t keyLength) override;
    CK_RV SymmetricCipher(uint8_t keyId, CK_MECHANISM_TYPE mechanism, const uint8_t *data, uint8_t *out,
                          uint64_t length, bool encrypt) override;
    CK_RV ReadPinRetryByte(uint8_t pinKind, uint8_t *out) override;
    uint16_t Transmit(CApduCommand *command, uint8_t *response, uint64_t *responseLength, const uint8_t *key,
                      uint8_t keyLength, uint8_t mode, uint32_t timeoutMs) override;

    // The driver's own operations after the 78 of the interface.
    // Erases the card's file system (00 A4 select of the MF, then 84 EE
    // under the MAC key); any card answer counts as done.
    virtual CK_RV EraseFileSystem(const void *unused, bool writeConfigWord);
    // 84 EC 02 00 under the 8-byte MAC key.
    virtual CK_RV WriteConfigWord(const uint8_t word[4]);
    virtual CK_RV SerializeApdu(const CApduCommand *command, uint8_t *out, uint64_t *length, const uint8_t *key,
                                uint8_t keyLength, const uint8_t challenge[8], uint8_t mode);
    // One message out, one answer back, 61xx answers fetched with GET
    // RESPONSE (a bounded number of rounds). Busy frames are waited out
    // until timeoutMs has passed since the exchange began. Returns 0, or
    // 1 (null buffer), 5 (no device, exception), 10 (lock), 0x20 (framing),
    // 0x30 (transfer failure, or busy past the time-out).
    virtual CK_RV ControlExchange(const uint8_t *command, uint64_t length, uint8_t *answer, uint64_t *answerLength,
                                  uint32_t timeoutMs);
    // The status word of the exchange, or 0xFFFF / 0xFFFD.
    uint16_t ExchangeApdu(const uint8_t *command, uint64_t length, uint8_t *data, uint64_t *dataLength,
                          uint32_t timeoutMs) override;

    uint16_t ProductId() const { return productId_; }

private:
    // 00 40 / 00 42 with Le 01: CKR_OK when the cipher is there.
    CK_RV ProbeSsf33();
    CK_RV ProbeScb2();
    // One message out and one answer in, without GET RESPONSE.
    CK_RV ExchangeOnce(const uint8_t *command, uint64_t length, uint8_t *answer, uint64_t *answerLength,
                       uint64_t deadlineMs);
    static uint32_t RequestTimeout(uint64_t deadlineMs);
    CK_RV SendMessage(const uint8_t *command, uint64_t length, uint8_t lastFrame[64], uint64_t deadlineMs);
    CK_RV ReceiveAnswer(const uint8_t lastFrame[64], uint8_t *answer, uint64_t capacity, uint64_t *answerLength,
                        uint64_t deadlineMs);
    uint16_t TransmitPlain(CApduCommand &command, uint8_t *response, uint64_t *responseLength);
    // TransmitPlain for the command sequences the card models share.
    PlainTransmit PlainTransmitter();
    // The verifies hand the status word back (the PIN window shows the
    // tries from it); only the user change does.
    CK_RV VerifyUserPin(bool transform, const uint8_t *pin, uint64_t length, uint16_t *statusWord);
    CK_RV VerifySoPin(bool transform, const uint8_t *pin, uint64_t length, uint16_t *statusWord);
    CK_RV ChangeUserPin(const uint8_t *oldPin, uint64_t oldLength, const uint8_t *newPin, uint64_t newLength,
                        uint16_t *statusWord);
    CK_RV ChangeSoPin(const uint8_t *oldPin, uint64_t oldLength, const uint8_t *newPin, uint64_t newLength);
    CK_RV VerifyPinFor(bool so, bool transform, const uint8_t *pin, uint64_t length, uint16_t *statusWord);
    CK_RV ChangePinFor(bool so, const uint8_t *oldPin, uint64_t oldLength, const uint8_t *newPin,
                       uint64_t newLength, uint16_t *statusWord);
    CK_RV WriteKeyRecord(uint8_t p2, uint8_t p1, const uint8_t *data, uint8_t length);
    // Card initialisation: 84 E0 CREATE of the MF (under the MAC key) or of a
    // DF / EF (under the transport key), and 84 F0 records of the key file.
    CK_RV CreateCardFile(uint8_t p1, const uint8_t *descriptor, uint8_t length);
    CK_RV WriteKeyFileRecord(uint8_t id, const uint8_t *record, uint8_t length);
    CK_RV WriteContainerRecords(uint8_t containers);
    CK_RV WriteSecretRecords(const char *userPin, uint8_t userTries, const char *soPin, uint8_t soTries);
    // The ATR into the 17-byte default buffer; an ATR that does not fit it,
    // or one too short to hold the card code (under 14 bytes), is
    // CKR_DEVICE_ERROR.
    CK_RV ReadAtrForInit(uint8_t atr[17], uint64_t *length);

    // The key id of a key index: KeyIds holds 9 ids, and the bytes after
    // them name no key (00 is the secure-messaging key's record). False
    // outside those 9.
    static bool KeyIdOf(uint8_t keyIndex, uint8_t *id);
    // A 2048-bit public key: the modulus (256 bytes) in two loads, then the
    // exponent (3 or 4 bytes).
    CK_RV ImportRsaPublicKey2048(uint8_t keyIndex, const uint8_t *modulus, uint64_t modulusLength,
                                 const uint8_t *exponent, uint64_t exponentLength);
    // One 128-byte CRT component (1 p, 2 q, 3 dp, 4 dq, 5 qinv).
    CK_RV WriteCrtPart(uint8_t keyIndex, uint8_t component, const uint8_t *value, uint64_t length);

    std::unique_ptr<IUsbDevice> device_;
    // Interface 0, which the class requests address: claimed while this
    // process holds the device lock, so the kernel neither refuses them
    // (usbhid bound) nor gives them to the first process alone. Null on a
    // bus whose device lists no interface.
    std::unique_ptr<IUsbInterface> control_;
    uint8_t version_[2] = {};
    uint16_t productId_ = 0;
};
