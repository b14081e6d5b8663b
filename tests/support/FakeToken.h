/*
 * Answers the token driver interface from plain member variables, so a test can set a field, run
 * the code above the driver and then inspect the result. Most operations first add their name to
 * `calls`; those that are not modelled go through Unsupported, which logs and refuses. PIN
 * operations share the retry counters and the flags in tokenInfo_, with VerifyPin as the place
 * where wrong tries are counted. File access takes two steps: SelectFile or SelectFileWithSize
 * sets selectedFile, and ReadBinary and UpdateBinary then work on that file. File and PIN
 * operations do not check for a connection, so a test may call them without Connect.
 */
#pragma once

// A test double of CTokenBase for the slot, store, object and session
// tests: an in-memory token with a serial number, card code, ATR, files,
// PINs with real retry counters (63Cx, then 6983), a mechanism table and a
// call log. Operations a test needs differently are virtual: derive and
// override. Transmit runs the module's secure-messaging path over `card`
// when a test plugs one in. Connect opens the real device mutex only when
// useDeviceLock is set (then the test must run ISOLATED).

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "drivers/CTokenBase.h"
#include "drivers/IApduTransport.h"
#include "drivers/SecureTransmit.h"
#include "drivers/StatusWords.h"

namespace fake {

class FakeToken : public CTokenBase {
public:
    // The files get fixed sizes here and start zeroed. Their ids are the ones ZoneToFileId gives
    // for zones 0 to 2, so code that goes through zones finds a file for each.
    explicit FakeToken(CSlot *owner = nullptr, std::string location = "0000abcd")
        : CTokenBase(owner, std::move(location), false)
    {
        AddMechanism(CKM_RSA_PKCS_KEY_PAIR_GEN, 512, 2048, CKF_HW | CKF_GENERATE_KEY_PAIR);
        AddMechanism(CKM_RSA_PKCS, 512, 2048, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_VERIFY);
        AddMechanism(CKM_SHA1_RSA_PKCS, 512, 2048, CKF_HW | CKF_SIGN | CKF_VERIFY);
        AddMechanism(CKM_SHA_1, 0, 0, CKF_DIGEST);
        AddMechanism(CKM_DES3_ECB, 24, 24, CKF_ENCRYPT | CKF_DECRYPT);
        files[0xA001] = std::vector<uint8_t>(474, 0);
        files[0xA002] = std::vector<uint8_t>(4096, 0);
        files[0xA003] = std::vector<uint8_t>(4096, 0);
    }
    // A virtual call in a destructor reaches this class's own Disconnect, even when a test's
    // derived class overrides it.
    ~FakeToken() override { Disconnect(); }

    // --- state a test sets up or inspects ---
    uint32_t tokenType = 4;
    uint8_t serial[8] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
    uint8_t cosVersion[4] = {0x03, 0x80, 0x00, 0x00};
    std::vector<uint8_t> atr = {0x3B, 0x9F, 0x95, 0x81, 0x31};
    uint8_t version[2] = {0x01, 0x02};
    std::vector<uint8_t> userPin = {'1', '2', '3', '4', '5', '6'};
    std::vector<uint8_t> soPin = {'8', '8', '8', '8', '8', '8', '8', '8'};
    // Must stay at 15 or below: it limits the counter that VerifyPin puts in the low four bits of
    // 63Cx, and ReadPinRetryByte shifts it into the high four bits of one byte.
    uint8_t maxTries = 6;
    // A test can set this to 0 to start with a blocked PIN, which VerifyPin then refuses even when
    // the PIN is right.
    uint8_t userTriesLeft = 6;
    uint8_t soTriesLeft = 6;
    // When false, SelectApplication answers CKR_TOKEN_NOT_RECOGNIZED, as for a token without the
    // application.
    bool applicationPresent = true;
    // Used only while sharedFiles is null; Files() makes that choice at each access.
    std::map<uint16_t, std::vector<uint8_t>> files;
    // Belongs to this object even when the files are shared, so two drivers over one map can have
    // different files selected. The initial 0 matches none of the constructor's files, so reading
    // before selecting fails.
    uint16_t selectedFile = 0;
    int connectFailures = 0;  // Connect fails this many times first
    bool useDeviceLock = false;
    // Answers both GetMaxKeyIndex, whatever the mechanism, and GetKeyContainerCount.
    uint8_t keyContainers = 9;
    IApduTransport *card = nullptr; // beneath Transmit; null: every Transmit fails in transport
    DriverFamily family = DriverFamily::FirstModel; // the secure-messaging rules Transmit follows
    std::vector<std::string> calls; // names of the operations called, in order
    // Faults on request: the n-th ReadBinary or UpdateBinary from now answers
    // faultRv and changes nothing (0: no fault).
    int failReadAt = 0;
    int failWriteAt = 0;
    CK_RV faultRv = CKR_DEVICE_ERROR;
    // When set, the files of one token that several drivers (processes) see.
    std::map<uint16_t, std::vector<uint8_t>> *sharedFiles = nullptr;

    bool IsConnected() const { return deviceHandle_ != kNoDevice; }
    // Replaces the whole flag word, not just the PIN bits; later VerifyPin calls update from this
    // value.
    void SetPinFlags(CK_FLAGS flags) { tokenInfo_.flags = flags; }

    // --- the operations ---
    uint32_t GetTokenType() override { return tokenType; }
    CK_RV GetSerialNumber(uint8_t out[8]) override
    {
        Log("GetSerialNumber");
        std::memcpy(out, serial, 8);
        return CKR_OK;
    }
    CK_RV Reserved7() override { return CKR_FUNCTION_NOT_SUPPORTED; }
    // Deterministic bytes: the first are 11, 48, 85. The counter runs on between calls, so two
    // requests in a row get different bytes, while a new token repeats the same sequence from the
    // start. The pattern itself repeats after 256 bytes.
    CK_RV GenerateRandom(uint8_t *out, uint64_t length) override
    {
        Log("GenerateRandom");
        for (uint64_t i = 0; i < length; ++i)
            out[i] = static_cast<uint8_t>(randomCounter_++ * 37 + 11);
        return CKR_OK;
    }
    // Only records the call: files, PINs and counters keep their values.
    CK_RV InitToken(StoreInitParams *, StoreHeader *) override
    {
        Log("InitToken");
        return CKR_OK;
    }
    CK_RV SelectApplication(const uint8_t *, uint64_t) override
    {
        Log("SelectApplication");
        return applicationPresent ? CKR_OK : CKR_TOKEN_NOT_RECOGNIZED;
    }
    // Compares with the stored PIN and keeps the counter, the status word, the token flags and the
    // cached PIN in step. ChangePin relies on it for checking the old PIN.
    CK_RV VerifyPin(bool, CK_USER_TYPE user, const uint8_t *pin, uint64_t length, uint16_t *statusWord) override
    {
        Log("VerifyPin");
        // Any user type other than CKU_USER is checked against the SO PIN and its counter.
        const bool so = user != CKU_USER;
        // A reference, so the decrement and the refill below change the public counter that
        // GetPinInfo and the other queries report.
        uint8_t &tries = so ? soTriesLeft : userTriesLeft;
        const std::vector<uint8_t> &expected = so ? soPin : userPin;
        uint16_t sw;
        // Tested before the comparison, so a blocked PIN stays blocked even for the right value,
        // and the decrement below can never wrap below zero. With 6 tries, the first wrong PIN
        // gives 63C5 and the sixth 63C0; the seventh call gives 6983. A null PIN or a wrong length
        // costs a try like any wrong PIN.
        if (tries == 0)
            sw = 0x6983;
        else if (pin && length == expected.size() && std::equal(expected.begin(), expected.end(), pin))
            sw = kSwSuccess, tries = maxTries;
        else
            sw = static_cast<uint16_t>(0x63C0 | --tries);
        if (statusWord)
            *statusWord = sw;
        // Runs on success and on failure alike, so the flags follow the status word of the latest
        // attempt.
        tokenInfo_.flags = UpdatePinFlags(tokenInfo_.flags, so, sw);
        if (sw == kSwSuccess)
            KeepCachedPin(pin, length);
        // The model is fixed here and does not follow `family`, so changing `family` for Transmit
        // leaves the PIN return codes as they are.
        return StatusWordToRv(sw, DriverFamily::FirstModel, kScopePin, CKR_PIN_INCORRECT);
    }
    // Sets the PIN without asking for an SO login first, and refills the user counter, which also
    // unblocks a blocked user PIN.
    CK_RV InitUserPin(const void *, const uint8_t *pin, uint64_t length) override
    {
        Log("InitUserPin");
        userPin.assign(pin, pin + length);
        userTriesLeft = maxTries;
        return CKR_OK;
    }
    CK_RV ChangePin(CK_USER_TYPE user, const uint8_t *oldPin, uint64_t oldLength, const uint8_t *newPin,
                    uint64_t newLength, uint16_t *statusWord) override
    {
        Log("ChangePin");
        // Goes through VerifyPin, so a wrong old PIN costs a try, a right one refills the counter,
        // and the log shows "ChangePin" followed by "VerifyPin". The stored PIN changes only after
        // a success.
        CK_RV rv = VerifyPin(false, user, oldPin, oldLength, statusWord);
        if (rv == CKR_OK)
            (user == CKU_USER ? userPin : soPin).assign(newPin, newPin + newLength);
        return rv;
    }
    CK_RV GetPinInfo(PinInfo *out) override
    {
        Log("GetPinInfo");
        out->SoMaxTries = maxTries;
        out->SoTriesLeft = soTriesLeft;
        out->UserMaxTries = maxTries;
        out->UserTriesLeft = userTriesLeft;
        out->TokenFlags = tokenInfo_.flags;
        return CKR_OK;
    }
    uint8_t GetMaxKeyIndex(CK_MECHANISM_TYPE) override { return keyContainers; }
    uint8_t GetKeyContainerCount() override { return keyContainers; }
    CK_RV GenerateRsaKeyPair(uint8_t, uint8_t, uint64_t, const uint8_t *, uint64_t, uint8_t *, uint64_t *) override
    {
        return Unsupported("GenerateRsaKeyPair");
    }
    CK_RV ImportRsaPublicKey(uint8_t, const uint8_t *, uint64_t, const uint8_t *, uint64_t) override
    {
        return Unsupported("ImportRsaPublicKey");
    }
    // Reports success without touching the output buffer or its length; a test that needs a result
    // overrides it.
    CK_RV RsaPkcsPrivateOperation(uint8_t, const uint8_t *, uint64_t, uint8_t *, uint64_t *) override
    {
        Log("RsaPkcsPrivateOperation");
        return CKR_OK;
    }
    CK_RV ImportRsaPrivateKey(uint8_t, const uint8_t *, uint64_t, uint64_t, const uint8_t *, const uint8_t *,
                              const uint8_t *, const uint8_t *, const uint8_t *, const uint8_t *,
                              const uint8_t *) override
    {
        return Unsupported("ImportRsaPrivateKey");
    }
    CK_RV Sign(const CK_MECHANISM *, uint8_t, uint64_t, const uint8_t *, uint64_t, uint8_t *, uint64_t *,
               bool) override
    {
        return Unsupported("Sign");
    }
    CK_RV RsaPrivateOperation(uint8_t, const uint8_t *, uint64_t, uint8_t *, uint64_t *) override
    {
        return Unsupported("RsaPrivateOperation");
    }
    CK_RV ReadRsaPublicKey(uint8_t, uint8_t *, uint64_t *, uint8_t *, uint64_t *, uint8_t) override
    {
        return Unsupported("ReadRsaPublicKey");
    }
    CK_RV GenerateSm2KeyPair(uint8_t, uint64_t, uint64_t, uint8_t *, uint64_t *) override
    {
        return Unsupported("GenerateSm2KeyPair");
    }
    CK_RV ReadSm2PublicKey(uint8_t, uint8_t *, uint64_t *, uint8_t *, uint64_t *) override
    {
        return Unsupported("ReadSm2PublicKey");
    }
    CK_RV Sm2Verify(uint8_t, const uint8_t *, uint64_t, const uint8_t *, uint64_t) override
    {
        return Unsupported("Sm2Verify");
    }
    CK_RV Sm2Encrypt(uint8_t, const uint8_t *, const uint8_t *, uint64_t, uint8_t *, uint64_t *) override
    {
        return Unsupported("Sm2Encrypt");
    }
    CK_RV Sm2Decrypt(uint8_t, const uint8_t *, uint64_t, uint8_t *, uint64_t *) override
    {
        return Unsupported("Sm2Decrypt");
    }
    CK_RV ImportSm2PublicKey(uint8_t, const uint8_t *, uint64_t) override { return Unsupported("ImportSm2PublicKey"); }
    CK_RV ImportSm2PrivateKey(uint8_t, const uint8_t *, uint64_t) override
    {
        return Unsupported("ImportSm2PrivateKey");
    }
    CK_RV HashInit() override { return Unsupported("HashInit"); }
    CK_RV HashUpdate(const uint8_t *, uint64_t) override { return Unsupported("HashUpdate"); }
    CK_RV HashFinal(uint8_t *, uint64_t) override { return Unsupported("HashFinal"); }
    // Follows the PKCS #11 two-call pattern: a null list asks only for the count, and a list that
    // is too short gets the needed count and no entries. With five rows and room for two, the
    // count becomes 5 and the answer is CKR_BUFFER_TOO_SMALL.
    CK_RV GetMechanismList(CK_MECHANISM_TYPE *list, CK_ULONG *count) override
    {
        Log("GetMechanismList");
        if (!count)
            return CKR_ARGUMENTS_BAD;
        if (list && *count < mechanisms_.size()) {
            *count = mechanisms_.size();
            return CKR_BUFFER_TOO_SMALL;
        }
        if (list) {
            CK_ULONG i = 0;
            for (const auto &row : mechanisms_)
                list[i++] = row.first;
        }
        *count = mechanisms_.size();
        return CKR_OK;
    }
    CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO *info) override
    {
        Log("GetMechanismInfo");
        auto it = mechanisms_.find(type);
        if (it == mechanisms_.end())
            return CKR_MECHANISM_INVALID;
        if (!info)
            return CKR_ARGUMENTS_BAD;
        *info = it->second;
        return CKR_OK;
    }
    // Copies nine characters and no terminating null; the rest of the caller's buffer keeps its
    // contents.
    CK_RV GetModelName(char *out) override
    {
        std::memcpy(out, "FakeToken", 9);
        return CKR_OK;
    }
    CK_RV GetVersion(uint8_t out[2], const uint8_t *, uint64_t) override
    {
        Log("GetVersion");
        out[0] = version[0];
        out[1] = version[1];
        return CKR_OK;
    }
    CK_RV Connect() override
    {
        Log("Connect");
        // Checked before the failure counter, so connecting again while connected succeeds and
        // uses up none of the requested failures.
        if (IsConnected())
            return CKR_OK;
        // With connectFailures at 2, two calls fail and the third goes on to connect. A requested
        // failure returns before the device lock is opened.
        if (connectFailures > 0) {
            --connectFailures;
            return CKR_DEVICE_ERROR;
        }
        if (useDeviceLock && !OpenDeviceLock())
            return CKR_DEVICE_ERROR;
        // Makes IsConnected true; no device is opened behind this number.
        deviceHandle_ = 1;
        return CKR_OK;
    }
    CK_RV ProbeOptionalMechanisms() override
    {
        Log("ProbeOptionalMechanisms");
        return CKR_OK;
    }
    // Not logged, so `calls` does not show disconnects; use IsConnected to check for them.
    CK_RV Disconnect() override
    {
        MarkDisconnected();
        return CKR_OK;
    }
    CK_RV GetCosVersion(uint8_t out[4]) override
    {
        Log("GetCosVersion");
        std::memcpy(out, cosVersion, 4);
        return CKR_OK;
    }
    CK_RV GetAtr(uint8_t *out, uint64_t *length) override
    {
        Log("GetAtr");
        if (!length)
            return CKR_ARGUMENTS_BAD;
        // The length is the buffer size on entry and the number of bytes given on return. The
        // five-byte ATR fills 5 of 33, while a size of 3 yields the first three bytes and still
        // CKR_OK.
        const uint64_t n = std::min<uint64_t>(atr.size(), *length);
        if (out)
            std::memcpy(out, atr.data(), n);
        *length = n;
        return CKR_OK;
    }
    CK_RV Ssf33EcbCrypt(CK_ULONG, const uint8_t *, uint64_t, const uint8_t *, uint8_t *, uint64_t, bool,
                        bool) override
    {
        return Unsupported("Ssf33EcbCrypt");
    }
    CK_RV Ssf33CbcEncrypt(CK_ULONG, const uint8_t *, uint64_t, uint8_t *, const uint8_t *, uint8_t *,
                          uint64_t) override
    {
        return Unsupported("Ssf33CbcEncrypt");
    }
    CK_RV Ssf33CbcDecrypt(CK_ULONG, const uint8_t *, uint64_t, uint8_t *, const uint8_t *, uint8_t *,
                          uint64_t) override
    {
        return Unsupported("Ssf33CbcDecrypt");
    }
    CK_RV Scb2EcbCrypt(CK_ULONG, const uint8_t *, uint64_t, const uint8_t *, uint8_t *, uint64_t, bool,
                       bool) override
    {
        return Unsupported("Scb2EcbCrypt");
    }
    CK_RV Scb2CbcEncrypt(CK_ULONG, const uint8_t *, uint64_t, uint8_t *, const uint8_t *, uint8_t *,
                         uint64_t) override
    {
        return Unsupported("Scb2CbcEncrypt");
    }
    CK_RV Scb2CbcDecrypt(CK_ULONG, const uint8_t *, uint64_t, uint8_t *, const uint8_t *, uint8_t *,
                         uint64_t) override
    {
        return Unsupported("Scb2CbcDecrypt");
    }
    CK_RV Reserved52() override { return CKR_OK; }
    // Ignores its first argument and reads from selectedFile. The fault check comes first, so a
    // requested fault hits even a read that would have failed anyway.
    CK_RV ReadBinary(uint16_t, uint8_t *out, uint64_t offset, uint64_t length) override
    {
        Log("ReadBinary");
        if (Fault(&failReadAt))
            return faultRv;
        auto it = Files().find(selectedFile);
        // The offset is checked first so that the subtraction cannot wrap, and no sum of offset
        // and length can overflow. In the 474-byte file, offset 470 with length 4 passes and
        // length 5 fails.
        if (it == Files().end() || offset > it->second.size() || length > it->second.size() - offset)
            return CKR_DEVICE_ERROR;
        std::memcpy(out, it->second.data() + offset, length);
        return CKR_OK;
    }
    CK_RV UpdateBinary(uint16_t, uint64_t offset, const uint8_t *data, uint64_t length) override
    {
        Log("UpdateBinary");
        // Returns before any byte is copied, so a failed write leaves the file as it was.
        if (Fault(&failWriteAt))
            return faultRv;
        auto it = Files().find(selectedFile);
        // A write cannot extend a file: it must fit within the existing size or nothing is
        // written.
        if (it == Files().end() || offset > it->second.size() || length > it->second.size() - offset)
            return CKR_DEVICE_ERROR;
        std::memcpy(it->second.data() + offset, data, length);
        return CKR_OK;
    }
    CK_RV SelectFileWithSize(uint16_t fileId, uint64_t *size) override
    {
        Log("SelectFileWithSize");
        auto it = Files().find(fileId);
        // An unknown id fails and leaves the earlier selection in place.
        if (it == Files().end())
            return CKR_DEVICE_ERROR;
        selectedFile = fileId;
        if (size)
            *size = it->second.size();
        return CKR_OK;
    }
    // Appears in the log as "SelectFileWithSize", not under its own name.
    CK_RV SelectFile(uint16_t fileId) override { return SelectFileWithSize(fileId, nullptr); }
    CK_RV Reserved57(uint16_t) override { return CKR_OK; }
    // Keeps the authorisation bytes in erasedWith for the test to compare; the files are not
    // erased.
    CK_RV EraseCard(const uint8_t *authorisation, uint64_t length) override
    {
        Log("EraseCard");
        erasedWith.assign(authorisation, authorisation + length);
        return CKR_OK;
    }
    CK_RV Reserved59() override { return CKR_OK; }
    CK_RV WriteTaggedData(const uint8_t *, const uint8_t *, uint8_t) override { return Unsupported("WriteTaggedData"); }
    // Zone 0 gives A001, 1 gives A002 and 2 gives A003; any higher zone gives FFFF, an id the
    // constructor creates no file for.
    uint16_t ZoneToFileId(uint64_t zone) override { return zone <= 2 ? static_cast<uint16_t>(0xA001 + zone) : 0xFFFF; }
    CK_RV GetPinRetriesLeft(CK_USER_TYPE user, uint64_t *tries) override
    {
        if (!tries)
            return CKR_ARGUMENTS_BAD;
        *tries = user == CKU_USER ? userTriesLeft : soTriesLeft;
        return CKR_OK;
    }
    CK_RV Ssf33CbcCrypt(CK_ULONG, const uint8_t *, uint64_t, const uint8_t *, uint8_t *, uint64_t, bool) override
    {
        return Unsupported("Ssf33CbcCrypt");
    }
    CK_RV Ssf33KeyCrypt(CK_ULONG, CK_MECHANISM_TYPE, const uint8_t *, uint64_t, const uint8_t *, uint8_t *, uint64_t,
                        bool, bool) override
    {
        return Unsupported("Ssf33KeyCrypt");
    }
    CK_RV Scb2CbcCrypt(CK_ULONG, const uint8_t *, uint64_t, const uint8_t *, uint8_t *, uint64_t, bool) override
    {
        return Unsupported("Scb2CbcCrypt");
    }
    CK_RV Scb2KeyCrypt(CK_ULONG, CK_MECHANISM_TYPE, const uint8_t *, uint64_t, const uint8_t *, uint8_t *, uint64_t,
                       bool, bool) override
    {
        return Unsupported("Scb2KeyCrypt");
    }
    CK_RV ImportSymmetricKey(uint64_t, uint8_t, const uint8_t *, uint64_t) override
    {
        return Unsupported("ImportSymmetricKey");
    }
    CK_RV SymmetricCipher(uint8_t, CK_MECHANISM_TYPE, const uint8_t *, uint8_t *, uint64_t, bool) override
    {
        return Unsupported("SymmetricCipher");
    }
    // Packs the maximum into the high four bits and the tries left into the low four: 6 of 6 reads
    // 0x66, and 0x65 after one wrong PIN. Kind 0 is the user PIN, any other the SO PIN.
    CK_RV ReadPinRetryByte(uint8_t pinKind, uint8_t *out) override
    {
        if (!out)
            return CKR_ARGUMENTS_BAD;
        *out = static_cast<uint8_t>(maxTries << 4 | (pinKind == 0 ? userTriesLeft : soTriesLeft));
        return CKR_OK;
    }
    uint16_t Transmit(CApduCommand *command, uint8_t *response, uint64_t *responseLength, const uint8_t *key,
                      uint8_t keyLength, uint8_t mode, uint32_t timeoutMs) override
    {
        Log("Transmit");
        if (!card)
            return kSwTransportFailure;
        return SecureTransmit(family, *this, *card, command, response, responseLength, key,
                              keyLength, mode, timeoutMs);
    }
    // Begin and end only move a depth counter, so a test can check for 0 afterwards to see that
    // transactions were balanced.
    void OnBeginTransaction(uint64_t) override { ++transactionDepth; }
    void OnEndTransaction(uint64_t) override { --transactionDepth; }

    int transactionDepth = 0;
    std::vector<uint8_t> erasedWith;

    // The protected helpers, for tests.
    using CTokenBase::KeepCachedPin;
    using CTokenBase::OpenDeviceLock;
    using CTokenBase::WipeCachedPin;
    using CTokenBase::AddMechanism;

protected:
    void Log(const char *name) { calls.emplace_back(name); }
    std::map<uint16_t, std::vector<uint8_t>> &Files() { return sharedFiles ? *sharedFiles : files; }
    // Counts down and fires once: 1 fails the current call, 2 the one after it. Once at 0 the
    // first condition stops the countdown, so later calls work again until a test sets a new
    // value.
    static bool Fault(int *countdown) { return *countdown > 0 && --*countdown == 0; }
    // Logs before refusing, so a test can see that an operation was attempted even though it has
    // no model here.
    CK_RV Unsupported(const char *name)
    {
        Log(name);
        return CKR_FUNCTION_NOT_SUPPORTED;
    }

private:
    uint32_t randomCounter_ = 0;
};

} // namespace fake
