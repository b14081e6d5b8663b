// Signing on both banking drivers: RSA over a hash made in the module or
// on the token, and SM2, where the data may be a transaction document the
// token shows before the user confirms with its OK key (9001). The texts
// of a document are not secret: the token displays them.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/Base64.h"
#include "core/SecureBuffer.h"
#include "drivers/banking/CBankingToken.h"
#include "drivers/DigestInfoPrefixes.h"
#include "drivers/DriverOutput.h"
#include "drivers/StatusWords.h"
#include "drivers/banking/TransactionDocument.h"
#include "objects/CMD5Obj.h"
#include "objects/CSHA1Obj.h"
#include "objects/CSHA256Obj.h"
#include "objects/CSM3Obj.h"
#include "objects/Pkcs1Padding.h"
#include "platform/usb/CUsbBus.h"

namespace {

constexpr uint8_t kRsaPrivateType = 0x23;
constexpr uint8_t kSm2PrivateType = 0x13;
constexpr uint64_t kSignatureBuffer = 600;
// Z is the SM3 hash over the signer's identity and public key that SM2 puts before the message.
constexpr uint64_t kZLength = 32;
constexpr uint64_t kHashPiece = 1024;
constexpr uint64_t kTextPiece = 1024;
// Enough for a 4096-bit modulus; PrepareSign checks it before it allocates a padded block.
constexpr uint64_t kMaxBlock = 512;
constexpr auto kPollPause = std::chrono::seconds(1);
// The token gives up on its key after 100 s; the poll waits a little longer.
constexpr uint64_t kPollLimitMs = 100000 + 10000;

struct SignRow {
    CK_MECHANISM_TYPE mechanism;
    uint8_t algorithm;
    uint8_t keyType;
};

// Both SM2 mechanisms share algorithm 52 and differ from the RSA rows in key type. A mechanism
// without a row is refused by PrepareSign and HashMessageOnCard.
constexpr SignRow kSignRows[] = {
    {CKM_RSA_PKCS, 0x72, kRsaPrivateType},        {CKM_MD5_RSA_PKCS, 0x32, kRsaPrivateType},
    {CKM_SHA1_RSA_PKCS, 0x12, kRsaPrivateType},   {CKM_SHA256_RSA_PKCS, 0xF2, kRsaPrivateType},
    {CKM_SM2_SIGN_VERIFY, 0x52, kSm2PrivateType}, {CKM_SM2_SM3_SIGN_VERIFY, 0x52, kSm2PrivateType},
};

const SignRow *RowOf(CK_MECHANISM_TYPE mechanism)
{
    for (const SignRow &row : kSignRows)
        if (row.mechanism == mechanism)
            return &row;
    return nullptr;
}

bool IsSm2(CK_MECHANISM_TYPE mechanism)
{
    return mechanism == CKM_SM2_SIGN_VERIFY || mechanism == CKM_SM2_SM3_SIGN_VERIFY;
}

// A null result for CKM_RSA_PKCS is meaningful: PrepareSign then takes the data as they are,
// without hashing or a length check.
std::unique_ptr<CDigestObj> DigestFor(CK_MECHANISM_TYPE mechanism)
{
    switch (mechanism) {
    case CKM_MD5_RSA_PKCS:
        return std::make_unique<CMD5Obj>();
    case CKM_SHA1_RSA_PKCS:
        return std::make_unique<CSHA1Obj>();
    case CKM_SHA256_RSA_PKCS:
        return std::make_unique<CSHA256Obj>();
    case CKM_SM2_SIGN_VERIFY:
    case CKM_SM2_SM3_SIGN_VERIFY:
        return std::make_unique<CSM3Obj>();
    default:
        return nullptr;
    }
}

// Update gets a 32-bit count, so longer data are split: 5 GiB goes in as 4294967295 bytes and then
// 1073741825.
void Feed(CDigestObj &digest, const uint8_t *data, uint64_t length)
{
    for (uint64_t done = 0; done < length;) {
        const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(length - done, UINT32_MAX));
        digest.Update(data + done, piece);
        done += piece;
    }
}

// 00 22 41 B6 [80 01 algorithm 84 02 id type].
CApduCommand SignEnvironment(uint8_t algorithm, uint8_t id, uint8_t keyType)
{
    const uint8_t data[] = {0x80, 0x01, algorithm, 0x84, 0x02, id, keyType};
    return CApduCommand(0x00, 0x22, 0x41, 0xB6, sizeof data, data, 0);
}

} // namespace

int CBankingToken::ParseTransactionXml(const CK_MECHANISM *mechanism, const char *document, uint64_t length)
{
    // Without a mechanism the document is parsed under CKM_VENDOR_DEFINED, so a null pointer is
    // allowed here.
    return ParseDisplayDocument(mechanism ? mechanism->mechanism : CKM_VENDOR_DEFINED, document, length);
}

bool CBankingToken::ParseTransactionFile(const char *document, uint64_t length)
{
    // Leaves the document's texts in transactionKeys_ and transactionValues_, where SignOnToken
    // picks them up right after the call.
    return ParseFileDocument(document, length, &transactionKeys_, &transactionValues_);
}

CK_RV CBankingToken::Sign(const CK_MECHANISM *mechanism, uint8_t keyIndex, uint64_t modulusLength,
                          const uint8_t *data, uint64_t dataLength, uint8_t *signature, uint64_t *signatureLength,
                          bool hashInModule)
{
    // The device is looked for only after CKR_DEVICE_ERROR; other results pass through without
    // touching the bus.
    const CK_RV rv = SignOnToken(mechanism, keyIndex, modulusLength, data, dataLength, signature, signatureLength,
                                 hashInModule);
    // A token pulled half-way fails its exchange like a device error.
    return rv == CKR_DEVICE_ERROR && !DevicePresent() ? CKR_DEVICE_REMOVED : rv;
}

bool CBankingToken::DevicePresent()
{
    // location_ is read as a hexadecimal number. The device opened for this test is released when
    // the function returns.
    std::unique_ptr<IUsbDevice> device;
    const auto locationId = static_cast<uint32_t>(std::strtoul(location_.c_str(), nullptr, 16));
    return CUsbBus::Instance().OpenDevice(locationId, &device) == kUsbSuccess && device;
}

// Works in two stages: the mechanism's branch loads a hash, a message or a document text into the
// token, then SignatureCommand asks for the signature. Any failure in the first stage returns
// before a signature is requested.
CK_RV CBankingToken::SignOnToken(const CK_MECHANISM *mechanism, uint8_t keyIndex, uint64_t modulusLength,
                                 const uint8_t *data, uint64_t dataLength, uint8_t *signature,
                                 uint64_t *signatureLength, bool hashInModule)
{
    uint8_t id = 0;
    if (!mechanism || !KeyIdOf(keyIndex, &id) || keyIndex > GetMaxKeyIndex(CKM_RSA_PKCS_KEY_PAIR_GEN) ||
        modulusLength == 0 || dataLength == 0 || !data || !signatureLength)
        return CKR_ARGUMENTS_BAD;
    const CK_MECHANISM_TYPE type = mechanism->mechanism;
    const char *text = reinterpret_cast<const char *>(data);
    CK_RV rv = CKR_OK;
    switch (type) {
    case CKM_RSA_PKCS:
    case CKM_MD5_RSA_PKCS:
    case CKM_SHA1_RSA_PKCS:
        // Mode 3 sends the bare hash, with neither a DigestInfo prefix nor padding.
        rv = PrepareSign(type, keyIndex, modulusLength, data, dataLength, 3, hashInModule);
        break;
    case CKM_SHA256_RSA_PKCS:
        // The token signs transaction documents only.
        if (ParseTransactionXml(mechanism, text, dataLength) != kTransactionAccepted)
            return CKR_DATA_INVALID;
        // The token hashes the document itself, so hashInModule has no effect for this mechanism.
        rv = HashMessageOnCard(type, keyIndex, data, dataLength);
        break;
    case CKM_SM2_SIGN_VERIFY:
    case CKM_SM2_SM3_SIGN_VERIFY: {
        // Z, then the message.
        if (dataLength < kZLength)
            return CKR_ARGUMENTS_BAD;
        // The parsers see only the message, whereas the hashing paths below get data with Z still
        // in front.
        const char *message = text + kZLength;
        const uint64_t messageLength = dataLength - kZLength;
        // The order of the tests decides: a display document is hashed on the token, a file
        // document is sent as text, and anything else is signed as plain data.
        if (ParseTransactionXml(mechanism, message, messageLength) == kTransactionAccepted) {
            rv = HashMessageOnCard(type, keyIndex, data, dataLength);
        } else if (ParseTransactionFile(message, messageLength)) {
            const std::string &keys = transactionKeys_;
            const std::string &values = transactionValues_;
            // Base64 turns every three bytes or part of them into four characters, and one more is
            // kept for a terminator: 10 bytes of values need 16 + 1.
            std::string encoded(4 * ((values.size() + 2) / 3) + 1, '\0');
            const size_t encodedLength = values.empty() ? 0
                                                        : Base64Encode(encoded.data(), encoded.size(),
                                                                       reinterpret_cast<const uint8_t *>(values.data()),
                                                                       values.size());
            // Zero stands both for a document without values and for a failed encoding.
            if (encodedLength == 0)
                return CKR_DATA_INVALID;
            // The token gets keys and values as one text, then the Base64 form of the values alone
            // as the closing piece.
            const std::string both = keys + values;
            rv = SendTransactionText(type, keyIndex, reinterpret_cast<const uint8_t *>(both.data()), both.size(),
                                     reinterpret_cast<const uint8_t *>(encoded.data()), encodedLength);
        } else {
            // With hashInModule, SM3 runs over Z and the message together. Without it the data
            // must be exactly the 32-byte hash.
            rv = PrepareSign(type, keyIndex, modulusLength, data, dataLength, 3, hashInModule);
        }
        break;
    }
    default:
        return CKR_MECHANISM_INVALID;
    }
    if (rv != CKR_OK)
        return rv;
    return SignatureCommand(IsSm2(type), modulusLength, signature, signatureLength);
}

// Needs the environment and the hash already loaded by one of the preparing methods. If the token
// answers 9001, the signature is fetched with a second command after the confirmation.
CK_RV CBankingToken::SignatureCommand(bool sm2, uint64_t modulusLength, uint8_t *signature, uint64_t *signatureLength)
{
    // An RSA signature is as long as the modulus, so that length is requested; for SM2 no length
    // is given.
    CApduCommand command(0x00, 0x2A, 0x9E, 0x00, 0, nullptr, sm2 ? 0 : modulusLength);
    SecureBuffer answer(kSignatureBuffer);
    uint64_t answerLength = answer.size();
    uint16_t sw = TransmitPlain(command, answer.data(), &answerLength);
    if (sw == kSwTokenTimeout)
        return CKR_VENDOR_TOKEN_TIMEOUT;
    if (sw == kSwConfirmOnToken) {
        if (CK_RV rv = PressConfirm("common sign", LanguageId(), &sw); rv != CKR_OK)
            return rv;
        // The HID token is also polled until its key state is final; the other driver goes
        // straight to the fetch.
        if (IsHidTransport()) {
            if (CK_RV rv = PollButtonAfterConfirm(); rv != CKR_OK)
                return rv;
        }
        // answerLength was changed by the first exchange and must be set to the full buffer again.
        // The word of this fetch replaces the confirmation's and decides the result.
        command.Set(0x80, 0x38, 0x00, 0x00, 0, nullptr, 0);
        answerLength = answer.size();
        sw = TransmitPlain(command, answer.data(), &answerLength);
    }
    if (sw != kSwSuccess)
        return CKR_DEVICE_ERROR;
    return DeliverOutput(answer.data(), answerLength, signature, signatureLength);
}

// Reads the key state about once a second until a bit gives a result or 110 seconds have passed. A
// failed read or a word other than 9000 ends the wait at once.
CK_RV CBankingToken::PollButtonAfterConfirm()
{
    const uint64_t start = NowMs();
    for (;;) {
        uint8_t status[3] = {};
        uint16_t sw = 0;
        if (ReadButtonStatus(status, &sw) != CKR_OK || sw != kSwSuccess)
            return CKR_DEVICE_ERROR;
        // The bits are tested in a fixed order and the first one set wins, so 09 counts as
        // confirmed although the cancel bit is set too. With none of the four set the loop goes
        // on.
        if (status[0] & 0x01)
            return CKR_OK;
        if (status[0] & 0x08)
            return CKR_CANCEL;
        if (status[0] & 0x04)
            return CKR_VENDOR_TOKEN_TIMEOUT;
        if (status[0] & 0x02)
            return CKR_PIN_INCORRECT;
        // The signing thread holds the slot and device locks: the wait ends.
        if (NowMs() - start >= kPollLimitMs)
            return CKR_VENDOR_TOKEN_TIMEOUT;
        Pause(kPollPause);
    }
}

// Gets a hash in one of three ways, shapes it by paddingMode and loads it into the token under the
// chosen key. It produces no signature; SignatureCommand must follow.
CK_RV CBankingToken::PrepareSign(CK_MECHANISM_TYPE mechanism, uint8_t keyIndex, uint64_t modulusLength,
                                 const uint8_t *data, uint64_t length, uint64_t paddingMode, bool hashInModule)
{
    const SignRow *row = RowOf(mechanism);
    if (!row)
        return CKR_MECHANISM_INVALID;
    uint8_t id = 0;
    if (!KeyIdOf(keyIndex, &id) || (!data && length))
        return CKR_ARGUMENTS_BAD;
    std::unique_ptr<CDigestObj> digest = DigestFor(mechanism);

    SecureBuffer hash;
    if (!digest) {
        hash.Assign(data, static_cast<size_t>(length));
    } else if (hashInModule) {
        hash = SecureBuffer(digest->GetDigestLength());
        digest->Init();
        Feed(*digest, data, length);
        digest->Final(hash.data());
    } else {
        // Data hashed by the caller must have the digest's exact length, such as 20 bytes for
        // SHA-1. Anything else would be signed as a hash of the wrong kind.
        if (length != digest->GetDigestLength())
            return CKR_DATA_LEN_RANGE;
        hash.Assign(data, static_cast<size_t>(length));
    }
    // Mode 1 alone adds a DigestInfo prefix, and only for a mechanism with a digest, so digest is
    // never null where the prefix is copied.
    const uint64_t prefixLength = paddingMode == 1 && digest ? digest->GetPrefixLength() : 0;
    SecureBuffer bytes;
    if (paddingMode == 1 || paddingMode == 3) {
        SecureBuffer content(static_cast<size_t>(prefixLength) + hash.size());
        if (prefixLength)
            digest->GetPrefix(content.data(), prefixLength);
        if (!hash.empty())
            std::memcpy(content.data() + prefixLength, hash.data(), hash.size());
        if (paddingMode == 3) {
            bytes = std::move(content);
        } else {
            // The bound also makes the narrowing of modulusLength to 32 bits below lossless.
            if (modulusLength == 0 || modulusLength > kMaxBlock)
                return CKR_DEVICE_ERROR;
            bytes = SecureBuffer(static_cast<size_t>(modulusLength));
            if (!FillPkcs1Type1Block(bytes.data(), static_cast<uint32_t>(modulusLength), content.data(),
                                     static_cast<int32_t>(content.size())))
                return CKR_DEVICE_ERROR;
        }
    }
    CApduCommand command = SignEnvironment(row->algorithm, id, row->keyType);
    // The environment names key and algorithm for the hash that follows, so it has to be accepted
    // first.
    if (TransmitPlain(command, nullptr, nullptr) != kSwSuccess)
        return CKR_DEVICE_ERROR;
    command.Set(0x00, 0x2A, 0x90, 0x81, bytes.size(), bytes.data(), 0);
    return TransmitPlain(command, nullptr, nullptr) == kSwSuccess ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV CBankingToken::HashMessageOnCard(CK_MECHANISM_TYPE mechanism, uint8_t keyIndex, const uint8_t *data,
                                       uint64_t length)
{
    const SignRow *row = RowOf(mechanism);
    // CKM_RSA_PKCS has a row but names no hash, so there is nothing the token could compute.
    if (!row || mechanism == CKM_RSA_PKCS)
        return CKR_MECHANISM_INVALID;
    uint8_t id = 0;
    if (!KeyIdOf(keyIndex, &id) || (!data && length))
        return CKR_ARGUMENTS_BAD;
    CApduCommand command = SignEnvironment(row->algorithm, id, row->keyType);
    if (TransmitPlain(command, nullptr, nullptr) != kSwSuccess)
        return CKR_DEVICE_ERROR;
    // A length that is a multiple of 1024 still ends with a short piece.
    const uint64_t piece = length % kHashPiece == 0 ? kHashPiece - 1 : kHashPiece;
    // For 2500 bytes the piece is 1024, full is 2048 and 452 bytes remain. For 2048 bytes the
    // piece drops to 1023, full is 2046 and 2 bytes remain.
    const uint64_t full = length / piece * piece;
    for (uint64_t done = 0; done < full; done += piece) {
        // Class 10 marks a command that more data follow; the remainder goes out below with class
        // 00, which closes the chain.
        command.Set(0x10, 0x2A, 0x90, 0x80, piece, data + done, 0);
        if (TransmitPlain(command, nullptr, nullptr) != kSwSuccess)
            return CKR_DEVICE_ERROR;
    }
    if (full < length) {
        command.Set(0x00, 0x2A, 0x90, 0x80, length - full, data + full, 0);
        if (TransmitPlain(command, nullptr, nullptr) != kSwSuccess)
            return CKR_DEVICE_ERROR;
    }
    return CKR_OK;
}

// Sends the text in pieces of up to 1024 bytes and then the encoded values in a single command.
// The token must have accepted each command before the next one goes out.
CK_RV CBankingToken::SendTransactionText(CK_MECHANISM_TYPE mechanism, uint8_t keyIndex, const uint8_t *text,
                                         uint64_t textLength, const uint8_t *encoded, uint64_t encodedLength)
{
    if (!IsSm2(mechanism))
        return CKR_MECHANISM_INVALID;
    uint8_t id = 0;
    if (!KeyIdOf(keyIndex, &id) || (!text && textLength) || (!encoded && encodedLength))
        return CKR_ARGUMENTS_BAD;
    CApduCommand command = SignEnvironment(0x52, id, kSm2PrivateType);
    if (TransmitPlain(command, nullptr, nullptr) != kSwSuccess)
        return CKR_DEVICE_ERROR;
    for (uint64_t done = 0; done < textLength; done += kTextPiece) {
        // Text of 2500 bytes goes out as 1024, 1024 and 452. Even the last piece has class 10,
        // because the encoded values still follow and close the chain.
        const uint64_t piece = std::min(kTextPiece, textLength - done);
        command.Set(0x10, 0x2A, 0x90, 0x83, piece, text + done, 0);
        if (TransmitPlain(command, nullptr, nullptr) != kSwSuccess)
            return CKR_DEVICE_ERROR;
    }
    // The encoded part is not split. SignOnToken has already refused an empty one, so its chains
    // end with this command.
    if (encodedLength) {
        command.Set(0x00, 0x2A, 0x90, 0x83, encodedLength, encoded, 0);
        if (TransmitPlain(command, nullptr, nullptr) != kSwSuccess)
            return CKR_DEVICE_ERROR;
    }
    return CKR_OK;
}

// Recognises a DigestInfo by its exact length and prefix: 34 bytes for MD5 and 35 for SHA-1.
// Everything else, SHA-256 included, gives CKR_DATA_INVALID and leaves the outputs alone.
CK_RV CBankingToken::ParseDigestInfo(const uint8_t *digestInfo, uint64_t length, CK_MECHANISM_TYPE *mechanism,
                                     uint8_t *hash, uint64_t *hashLength)
{
    if (!mechanism || !hashLength)
        return CKR_ARGUMENTS_BAD;
    uint64_t prefix = 0;
    if (digestInfo && length == sizeof kMd5DigestInfo + 16 && std::memcmp(digestInfo, kMd5DigestInfo, sizeof kMd5DigestInfo) == 0) {
        *mechanism = CKM_MD5;
        prefix = sizeof kMd5DigestInfo;
    } else if (digestInfo && length == sizeof kSha1DigestInfo + 20 && std::memcmp(digestInfo, kSha1DigestInfo, sizeof kSha1DigestInfo) == 0) {
        *mechanism = CKM_SHA_1;
        prefix = sizeof kSha1DigestInfo;
    } else {
        return CKR_DATA_INVALID;
    }
    // *mechanism is already set at this point, whatever DeliverOutput returns for the hash.
    return DeliverOutput(digestInfo + prefix, length - prefix, hash, hashLength);
}
