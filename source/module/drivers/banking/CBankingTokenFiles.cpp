// File commands of both banking drivers: SELECT, READ BINARY and UPDATE
// BINARY on the object store's three files, in the 232-byte pieces the
// token takes, and the serial-number refresh after the index file is read.
#include <algorithm>
#include <cstring>

#include "drivers/banking/CBankingToken.h"
#include "drivers/StatusWords.h"
#include "drivers/StoreFiles.h"

namespace {

constexpr uint64_t kChunk = 0xE8;
// A rest whose answer (data and status word) is a multiple of 64 bytes
// goes as this many bytes first, then the remainder, as the token needs.
constexpr uint64_t kSplitFirstPiece = 24;
constexpr uint64_t kSelectAnswer = 100;
constexpr uint16_t kIndexFile = 0xA001;
// The refresh answer's last 16 bytes go over the header's serial field.
constexpr uint64_t kRefreshAnswer = 0x20;
constexpr size_t kRefreshSerialAt = 16;
constexpr size_t kHeaderSerial = 58;
constexpr size_t kHeaderSerialLength = 16;

CK_RV FailureOf(uint16_t sw) { return sw == kSwTokenTimeout ? CKR_VENDOR_TOKEN_TIMEOUT : CKR_DEVICE_ERROR; }

} // namespace

uint16_t CBankingToken::ZoneToFileId(uint64_t zone) { return StoreZoneFileId(zone); }

CK_RV CBankingToken::Reserved57(uint16_t) { return CKR_OK; }

CK_RV CBankingToken::SelectFileWithSize(uint16_t fileId, uint64_t *size)
{
    const uint8_t fid[2] = {static_cast<uint8_t>(fileId >> 8), static_cast<uint8_t>(fileId)};
    CApduCommand command(0x00, 0xA4, 0x00, 0x00, sizeof fid, fid, 0);
    uint8_t answer[kSelectAnswer] = {};
    uint64_t length = sizeof answer;
    const uint16_t sw = TransmitPlain(command, answer, &length);
    if (sw != kSwSuccess)
        return FailureOf(sw);
    if (length < 2)
        return CKR_DEVICE_ERROR;
    if (size)
        *size = static_cast<uint64_t>(answer[length - 2]) << 8 | answer[length - 1];
    return CKR_OK;
}

CK_RV CBankingToken::SelectFile(uint16_t fileId)
{
    uint64_t size = 0;
    return SelectFileWithSize(fileId, &size);
}

CK_RV CBankingToken::ReadBinary(uint16_t fileId, uint8_t *out, uint64_t offset, uint64_t length)
{
    if (!WithinOffsetSpace(offset, length) || (!out && length))
        return CKR_ARGUMENTS_BAD;
    // One piece of `size` bytes at `at`; a short answer is a failure, not
    // stale bytes in the caller's buffer.
    auto readPiece = [&](uint64_t at, uint64_t size) -> CK_RV {
        CApduCommand command(0x80, 0xB0, OffsetHigh(offset + at), OffsetLow(offset + at), 0, nullptr, size);
        uint64_t got = size;
        const uint16_t sw = TransmitPlain(command, out + at, &got);
        if (sw != kSwSuccess)
            return FailureOf(sw);
        return got == size ? CKR_OK : CKR_DEVICE_ERROR;
    };
    uint64_t at = 0;
    for (; at + kChunk <= length; at += kChunk) {
        if (CK_RV rv = readPiece(at, kChunk); rv != CKR_OK)
            return rv;
    }
    const uint64_t rest = length - at;
    if (rest == 0)
        return CKR_OK;
    if ((rest + 2) % 64 != 0) {
        if (CK_RV rv = readPiece(at, rest); rv != CKR_OK)
            return rv;
    } else {
        if (CK_RV rv = readPiece(at, kSplitFirstPiece); rv != CKR_OK)
            return rv;
        if (CK_RV rv = readPiece(at + kSplitFirstPiece, rest - kSplitFirstPiece); rv != CKR_OK)
            return rv;
    }
    if (fileId != kIndexFile)
        return CKR_OK;

    // The index file's header carries the card's serial as the card has
    // it now.
    CApduCommand refresh(0x80, 0xFC, 0x02, 0x00, 0, nullptr, kRefreshAnswer);
    uint8_t answer[kRefreshAnswer] = {};
    uint64_t got = sizeof answer;
    const uint16_t sw = TransmitPlain(refresh, answer, &got);
    if (sw != kSwSuccess)
        return FailureOf(sw);
    if (got != kRefreshAnswer)
        return CKR_DEVICE_ERROR;
    // Only a read of the header itself has the serial field in out.
    if (offset == 0 && length >= kHeaderSerial + kHeaderSerialLength)
        std::memcpy(out + kHeaderSerial, answer + kRefreshSerialAt, kHeaderSerialLength);
    return CKR_OK;
}

CK_RV CBankingToken::UpdateBinary(uint16_t, uint64_t offset, const uint8_t *data, uint64_t length)
{
    if (!WithinOffsetSpace(offset, length) || (!data && length))
        return CKR_ARGUMENTS_BAD;
    for (uint64_t at = 0; at < length;) {
        const uint64_t piece = std::min(kChunk, length - at);
        CApduCommand command(0x80, 0xD6, OffsetHigh(offset + at), OffsetLow(offset + at), piece, data + at, 0);
        const uint16_t sw = TransmitPlain(command, nullptr, nullptr);
        if (sw != kSwSuccess)
            return FailureOf(sw);
        at += piece;
    }
    return CKR_OK;
}
