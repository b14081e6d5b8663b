/*
 * Translates between stored key records and the SM2 and RSA key forms. The writers encode a key
 * and pass it through PutKey, which supplies the record header. The finders look a record up by
 * type and id and yield nullopt when it is absent or its bytes do not have the expected form, so
 * callers need no separate format check.
 */
#include "card/CardKeys.h"

#include <algorithm>

namespace emucard {

namespace {

constexpr uint8_t kSm2PublicHead[] = {0x0F, 0x00, 0x51, 0x82, 0x00, 0x41, 0x04};
constexpr uint8_t kSm2PrivateHead[] = {0x0F, 0x00, 0x64, 0x82, 0x00, 0x20};

// len || head || body; len is the key data's length (body and any 04 of the
// head) + 6, which is what follows it.
SecureBytes Sm2Record(std::span<const uint8_t> head, std::span<const uint8_t> body) {
    // For a 64-byte point the first byte is 7 + 64 = 71 (0x47), which equals the 0x41 in the head
    // plus 6.
    SecureBytes record;
    record.push_back(static_cast<uint8_t>(head.size() + body.size()));
    record.insert(record.end(), head.begin(), head.end());
    record.insert(record.end(), body.begin(), body.end());
    return record;
}

bool HasHead(const KeyRecord& record, std::span<const uint8_t> head, size_t bodyLength) {
    const SecureBytes& v = record.value;
    // The exact size is tested first, so the comparison cannot run past a short value and callers
    // can cut the key off the end. The + 1 skips the length byte.
    return v.size() == 1 + head.size() + bodyLength && std::equal(head.begin(), head.end(), v.begin() + 1);
}

}  // namespace

StatusWord PutKey(KeyRecords& keys, uint8_t type, uint8_t id, SecureBytes value) {
    // The type goes in header byte 2 and the other header bytes stay zero.
    Bytes header(KeyRecords::kHeaderLength, 0);
    header[2] = type;
    return keys.Put(type, id, std::move(header), std::move(value));
}

std::optional<Bytes> FindSm2Point(const KeyRecords& keys, uint8_t id) {
    const KeyRecord* record = keys.Find(keytype::kSm2Public, id);
    if (record == nullptr || !HasHead(*record, kSm2PublicHead, sm2::kPointLength)) {
        return std::nullopt;
    }
    // HasHead has fixed the total size, so stepping back from the end stays inside the value.
    return Bytes(record->value.end() - sm2::kPointLength, record->value.end());
}

std::optional<SecureBytes> FindSm2Private(const KeyRecords& keys, uint8_t id) {
    const KeyRecord* record = keys.Find(keytype::kSm2Private, id);
    if (record == nullptr || !HasHead(*record, kSm2PrivateHead, sm2::kPrivateLength)) {
        return std::nullopt;
    }
    return SecureBytes(record->value.end() - sm2::kPrivateLength, record->value.end());
}

StatusWord PutSm2Pair(KeyRecords& keys, uint8_t id, const sm2::KeyPair& pair) {
    // The public record goes first; if it is refused, the private one is not attempted and the
    // caller gets that status.
    const StatusWord status = PutKey(keys, keytype::kSm2Public, id, Sm2Record(kSm2PublicHead, pair.point));
    if (!status.IsOk()) {
        return status;
    }
    return PutKey(keys, keytype::kSm2Private, id, Sm2Record(kSm2PrivateHead, pair.privateValue));
}

std::optional<rsa::PublicKey> FindRsaPublic(const KeyRecords& keys, uint8_t id) {
    const KeyRecord* record = keys.Find(keytype::kRsaPublic, id);
    return record == nullptr ? std::nullopt : rsa::ParsePublic(record->value);
}

std::optional<rsa::PrivateKey> FindRsaPrivate(const KeyRecords& keys, uint8_t id) {
    const KeyRecord* record = keys.Find(keytype::kRsaPrivate, id);
    return record == nullptr ? std::nullopt : rsa::ParsePrivate(record->value);
}

StatusWord PutRsaPublic(KeyRecords& keys, uint8_t id, const rsa::PublicKey& key) {
    return PutKey(keys, keytype::kRsaPublic, id, rsa::EncodePublic(key));
}

StatusWord PutRsaPrivate(KeyRecords& keys, uint8_t id, const rsa::PrivateKey& key) {
    return PutKey(keys, keytype::kRsaPrivate, id, rsa::EncodePrivate(key));
}

Bytes RsaPublicAnswer(const rsa::PublicKey& key) {
    const SecureBytes record = rsa::EncodePublic(key);
    return Bytes(record.begin() + 2, record.end());
}

}  // namespace emucard
