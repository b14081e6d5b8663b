// File commands of the first token model: SELECT, READ BINARY and UPDATE
// BINARY on the object store's three files, in chunks the token takes.
#include <algorithm>

#include "drivers/k7/CTokenK7.h"
#include "drivers/StatusWords.h"
#include "drivers/StoreFiles.h"

namespace {

constexpr uint64_t kReadChunk = 0xF0;
constexpr uint64_t kWriteChunk = 0x400;
constexpr uint64_t kSelectAnswer = 100;

} // namespace

uint16_t CTokenK7::ZoneToFileId(uint64_t zone) { return StoreZoneFileId(zone); }

CK_RV CTokenK7::Reserved57(uint16_t) { return CKR_OK; }

CK_RV CTokenK7::SelectFileWithSize(uint16_t fileId, uint64_t *size)
{
    const uint8_t fid[2] = {static_cast<uint8_t>(fileId >> 8), static_cast<uint8_t>(fileId)};
    CApduCommand command(0x00, 0xA4, 0x00, 0x00, sizeof fid, fid, 0);
    uint8_t answer[kSelectAnswer] = {};
    uint64_t length = sizeof answer;
    if (TransmitPlain(command, answer, &length) != kSwSuccess || length < 2)
        return CKR_DEVICE_ERROR;
    if (size)
        *size = static_cast<uint64_t>(answer[length - 2]) << 8 | answer[length - 1];
    return CKR_OK;
}

CK_RV CTokenK7::SelectFile(uint16_t fileId)
{
    uint64_t size = 0;
    return SelectFileWithSize(fileId, &size);
}

CK_RV CTokenK7::ReadBinary(uint16_t, uint8_t *out, uint64_t offset, uint64_t length)
{
    if (!WithinOffsetSpace(offset, length) || (!out && length))
        return CKR_ARGUMENTS_BAD;
    // One read piece of `size` bytes at `at`; a short answer is a failure,
    // not stale bytes in the caller's buffer.
    auto readPiece = [&](uint64_t at, uint64_t size) {
        CApduCommand command(0x80, 0xB0, OffsetHigh(offset + at), OffsetLow(offset + at), 0, nullptr, size);
        uint64_t got = size;
        return TransmitPlain(command, out + at, &got) == kSwSuccess && got == size;
    };
    uint64_t at = 0;
    for (; at + kReadChunk <= length; at += kReadChunk) {
        if (!readPiece(at, kReadChunk))
            return CKR_DEVICE_ERROR;
    }
    const uint64_t rest = length - at;
    if (rest == 0)
        return CKR_OK;
    // A rest whose answer (data and status word) is a multiple of 64
    // bytes goes as one byte less, then the last byte, as the token needs.
    if ((rest + 2) % 64 != 0)
        return readPiece(at, rest) ? CKR_OK : CKR_DEVICE_ERROR;
    if (!readPiece(at, rest - 1) || !readPiece(at + rest - 1, 1))
        return CKR_DEVICE_ERROR;
    return CKR_OK;
}

CK_RV CTokenK7::UpdateBinary(uint16_t, uint64_t offset, const uint8_t *data, uint64_t length)
{
    if (!WithinOffsetSpace(offset, length) || (!data && length))
        return CKR_ARGUMENTS_BAD;
    for (uint64_t at = 0; at < length;) {
        const uint64_t piece = std::min(kWriteChunk, length - at);
        CApduCommand command(0x80, 0xD6, OffsetHigh(offset + at), OffsetLow(offset + at), piece, data + at, 0);
        if (TransmitPlain(command, nullptr, nullptr) != kSwSuccess)
            return CKR_DEVICE_ERROR;
        at += piece;
    }
    return CKR_OK;
}
