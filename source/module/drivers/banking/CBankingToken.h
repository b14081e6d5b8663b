#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <mbedtls/rsa.h>

#include "core/SecureBuffer.h"
#include "drivers/banking/BankingPacing.h"
#include "drivers/CTokenBase.h"
#include "drivers/dialog/DialogContext.h"
#include "drivers/IApduTransport.h"
#include "drivers/Sm2TokenCommands.h"
#include "platform/usb/UsbTypes.h"

class IUsbInterface;
struct BankingTokenModelConfig;

// What the two banking-token drivers share: everything but the USB
// transport. Commands, the APDU layer, the device authentication and the
// link encryption are written once here; CTokent9kZRKD (mass storage) and
// CTokent9kZRKD_HID (HID reports) supply Connect and the two exchanges.
// Files: CBankingToken.cpp (construction, mechanism table, APDU layer),
// CBankingTokenLink.cpp (handshake, device key), CBankingTokenBasic.cpp,
// CBankingTokenInfo.cpp, CBankingTokenFiles.cpp, CBankingTokenCipher.cpp
// (on-card SSF33 and SCB2), CBankingTokenRaw.cpp (raw APDUs, card erase,
// tagged data), CBankingTokenKeyRecord.cpp, CBankingTokenUnsupported.cpp
// (command families whose issues have not landed).
class CBankingToken : public CTokenBase, private IApduTransport {
public:
    static constexpr uint32_t kDeviceType = 35;
    static constexpr uint64_t kLanguageId = 0x0804;
    static constexpr uint32_t kCommandTimeoutMs = 100000;
    // How long Connect waits for the device authentication's answer: a ready
    // token answers at once, and one that never gets ready must not hold
    // the attach (and so C_Initialize) for the command time-out, tried again.
    static constexpr uint32_t kConnectTimeoutMs = 10000;
    // GetModelName writes exactly this many characters and no terminator;
    // the caller's buffer must hold at least this many.
    static constexpr size_t kModelNameLength = 9;
    // The answer buffer of ExchangeApdu and of the unlocked exchange.
    static constexpr uint64_t kAnswerBuffer = 0x1046;

    ~CBankingToken() override;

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
    // Writes nothing.
    CK_RV GetVersion(uint8_t out[2], const uint8_t *atr, uint64_t atrLength) override;
    CK_RV ProbeOptionalMechanisms() override;
    CK_RV GetCosVersion(uint8_t out[4]) override;
    // The answer to 80 FC 03 00 11, status word included. *length: in, the
    // capacity of out (at most 32 bytes are copied); out, the bytes copied.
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
    CK_RV GetButtonStatus(uint8_t out[3]) override;
    CK_RV ImportSymmetricKey(uint64_t unused, uint8_t keyType, const uint8_t *key, uint64_t keyLength) override;
    CK_RV SymmetricCipher(uint8_t keyId, CK_MECHANISM_TYPE mechanism, const uint8_t *data, uint8_t *out,
                          uint64_t length, bool encrypt) override;
    CK_RV ReadPinRetryByte(uint8_t pinKind, uint8_t *out) override;
    uint16_t Transmit(CApduCommand *command, uint8_t *response, uint64_t *responseLength, const uint8_t *key,
                      uint8_t keyLength, uint8_t mode, uint32_t timeoutMs) override;

    // The drivers' own operations after the 78 of the interface.
    /* 78 */ virtual CK_RV ResetApplication(StoreInitParams *params, bool unused);
    /* 79 */ virtual CK_RV Reserved79();
    /* 80 */ virtual CK_RV Ssf33Crypt(uint8_t keyId, const uint8_t *in, uint8_t *out, uint64_t length);
    /* 81 */ virtual CK_RV ProbeSsf33();
    /* 82 */ virtual CK_RV ProbeScb2();
    // 80 FF FF FF FF: the answer's last two bytes, or 0xFFFF when the
    // exchange fails or delivers fewer than two.
    /* 83 */ virtual uint16_t CancelOperation();
    /* 84 */ virtual CK_RV PrepareSign(CK_MECHANISM_TYPE mechanism, uint8_t keyIndex, uint64_t modulusLength,
                                       const uint8_t *data, uint64_t length, uint64_t paddingMode,
                                       bool hashInModule);
    /* 85 */ virtual CK_RV HashMessageOnCard(CK_MECHANISM_TYPE mechanism, uint8_t keyIndex, const uint8_t *data,
                                             uint64_t length);

    // The status word of the exchange, or 0xFFFF / 0xFFFD.
    uint16_t ExchangeApdu(const uint8_t *command, uint64_t length, uint8_t *data, uint64_t *dataLength,
                          uint32_t timeoutMs) override;
    // Transmit without the device lock and without GET CHALLENGE (the
    // serialiser gets a zero challenge), over the unlocked exchange, for
    // the key-button poll while another thread's command holds the lock.
    uint16_t ExchangeApduUnlocked(CApduCommand *command, uint8_t *response, uint64_t *responseLength,
                                  const uint8_t *key, uint8_t keyLength, uint8_t mode, uint32_t timeoutMs);

    // Device authentication, run by Connect: 9000 with the token's proof
    // switches the link on with a fresh key; 6D00 leaves the link as it is
    // (the token does not know it); 6F87, or no answer within
    // kConnectTimeoutMs, is 0x80466F87; a bad built-in key
    // CKR_ARGUMENTS_BAD; anything else CKR_DEVICE_ERROR.
    CK_RV ChannelHandshake();
    // Reads the token's own RSA public key (80 E6 2F 01) into the key blob.
    CK_RV ReadDeviceKey();
    // The key blob into an initialised context; false when it is absent,
    // damaged or not a valid public key.
    bool ParseDeviceKey(mbedtls_rsa_context *rsa) const;

    // PIN data masked with a fresh challenge inside a 00 01 FF..FF 00 block,
    // encrypted with the token's own key; *out gets the 128-byte cryptogram.
    // More than 125 bytes: CKR_PIN_LEN_RANGE; a damaged key or one whose
    // modulus is not 128 bytes: CKR_ARGUMENTS_BAD; both before any command.
    CK_RV EncryptPinBlock(const SecureBuffer &pinData, SecureBuffer *out);
    // The on-token text of a transaction document; see TransactionDocument.
    int ParseTransactionXml(const CK_MECHANISM *mechanism, const char *document, uint64_t length);
    bool ParseTransactionFile(const char *document, uint64_t length);
    CK_RV SendTransactionText(CK_MECHANISM_TYPE mechanism, uint8_t keyIndex, const uint8_t *text,
                              uint64_t textLength, const uint8_t *encoded, uint64_t encodedLength);
    // A 34- or 35-byte MD5 or SHA-1 DigestInfo into its mechanism and hash.
    static CK_RV ParseDigestInfo(const uint8_t *digestInfo, uint64_t length, CK_MECHANISM_TYPE *mechanism,
                                 uint8_t *hash, uint64_t *hashLength);
    // 2048-bit public and CRT private imports that no entry point reaches.
    CK_RV ImportRsaPublicKey2048(uint8_t keyIndex, const uint8_t *modulus, uint64_t modulusLength,
                                 const uint8_t *exponent, uint64_t exponentLength);
    CK_RV ImportRsaCrtKey(uint8_t keyIndex, const uint8_t *modulus, uint64_t modulusLength,
                          const uint8_t *exponent, uint64_t exponentLength, const uint8_t *const parts[5]);
    // The key status of 80 36 with its status word, for the driver's own
    // poll after a signature's confirmation.
    CK_RV ReadButtonStatus(uint8_t out[3], uint16_t *statusWord);
    // The language of the confirmations whose text follows the user's
    // locale (the mass-storage PIN change).
    virtual uint64_t DetectLanguageId();
    const std::string &TransactionKeys() const { return transactionKeys_; }
    const std::string &TransactionValues() const { return transactionValues_; }

    bool LinkOn() const { return linkOn_; }
    uint64_t LanguageId() const { return languageId_; }
    // The driver's own dialog record: its slot's id and the driver itself,
    // for every press-the-button confirmation of this token.
    DialogContext &Dialog() { return dialog_; }
    // For tests: the clock and pauses of the transports.
    void SetPacing(IBankingPacing *pacing) { pacing_ = pacing ? pacing : &IBankingPacing::Real(); }

protected:
    CBankingToken(CSlot *owner, std::string location, bool firstProcess);

    // Which transport's confirmation rules apply (titles, languages, the
    // poll after a signature's confirmation).
    virtual bool IsHidTransport() const { return false; }
    // The press-the-button window for a command the token answered 9001:
    // shows the title in that language and waits for the token's key; the
    // word of the confirmed command comes back in *statusWord.
    virtual CK_RV PressConfirm(const char *title, uint64_t languageId, uint16_t *statusWord);

    // One wrapped command out and its unwrapped answer in. *answerLength:
    // in, the capacity of answer; out, the answer's length. The locked one
    // holds the device mutex for the exchange.
    virtual CK_RV LockedExchange(const uint8_t *command, uint64_t length, uint8_t *answer, uint64_t *answerLength,
                                 uint32_t timeoutMs) = 0;
    virtual CK_RV UnlockedExchange(const uint8_t *command, uint64_t length, uint8_t *answer,
                                   uint64_t *answerLength, uint32_t timeoutMs) = 0;

    // The link applied to one exchange (ChannelWrap, ChannelUnwrap).
    bool WrapCommand(const uint8_t *command, uint64_t length, uint8_t *out, uint64_t capacity,
                     uint64_t *outLength) const;
    // CKR_OK, CKR_GENERAL_ERROR for a bad padding marker, CKR_DEVICE_ERROR
    // for an answer longer than the caller's capacity.
    CK_RV UnwrapAnswer(const uint8_t *received, uint64_t length, uint8_t *answer, uint64_t *answerLength) const;

    // Whether a device found on the bus is this driver's (location id
    // printed as eight hex digits).
    bool AtLocation(const UsbDeviceId &id) const;
    // The device handle as the exchanges hold it; null when none is held.
    std::shared_ptr<IUsbInterface> Interface();
    void HoldInterface(std::shared_ptr<IUsbInterface> interface);
    void ReleaseInterface();
    // What is left of a deadline for one transfer (at least 1 ms).
    uint32_t TransferTimeout(uint64_t deadlineMs);
    uint64_t NowMs() { return pacing_->NowMs(); }
    void Pause(std::chrono::microseconds length) { pacing_->Pause(length); }

    IBankingPacing *pacing_ = &IBankingPacing::Real();

private:
    // This transport's record of the model's keys.
    const BankingTokenModelConfig &ModelRecord() const;
    // 84 F4 under the record's secure-messaging key: mode 2 up to 256
    // bytes, mode 3 above. 9001 (stored after a pause of 3 s) and 6A83
    // count as success.
    CK_RV WriteKeyRecord(uint8_t p2, uint8_t p1, const uint8_t *data, uint64_t length);
    uint16_t TransmitPlain(CApduCommand &command, uint8_t *response, uint64_t *responseLength);
    // TransmitPlain for the command sequences the card models share.
    PlainTransmit PlainTransmitter();
    CK_RV VerifyUserPin(const uint8_t *pin, uint64_t length, uint16_t *statusWord);
    CK_RV ChangeUserPin(const uint8_t *oldPin, uint64_t oldLength, const uint8_t *newPin, uint64_t newLength,
                        uint16_t *statusWord);
    CK_RV EnsureDeviceKey();
    // 61xx answers completed with GET RESPONSE into answer (capacity in
    // *length); an answer that would pass the capacity is a device error.
    uint16_t CompleteAnswer(uint16_t sw, uint8_t *answer, uint64_t capacity, uint64_t *length);
    CK_RV SignatureCommand(bool sm2, uint64_t modulusLength, uint8_t *signature, uint64_t *signatureLength);
    CK_RV PollButtonAfterConfirm();
    // The body of Sign, whose failures Sign tells apart from a pulled token.
    CK_RV SignOnToken(const CK_MECHANISM *mechanism, uint8_t keyIndex, uint64_t modulusLength, const uint8_t *data,
                      uint64_t dataLength, uint8_t *signature, uint64_t *signatureLength, bool hashInModule);
    // Whether the token's device is still on the bus.
    bool DevicePresent();
    // The key id of a key index: 02 to 09 for indexes 0 to 7.
    static bool KeyIdOf(uint8_t keyIndex, uint8_t *id);

    uint64_t languageId_ = kLanguageId;
    bool linkOn_ = false;
    SecureBuffer linkKey_;
    std::vector<uint8_t> deviceKeyBlob_;
    // Of the last file document read; not secret, the token shows them.
    std::string transactionKeys_;
    std::string transactionValues_;
    uint32_t rsaAlgorithm_ = 0;
    std::mutex interfaceLock_;
    std::shared_ptr<IUsbInterface> interface_;
    DialogContext dialog_;
};
