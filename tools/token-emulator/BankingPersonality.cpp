/*
 * Emulates a banking card token in software, from its USB pipes down to the card's commands and
 * keys. A transport gathers pipe writes into one whole message, passes it to the token's Exchange
 * and holds the answer for later reads. ProcessApdu opens an encrypted command, runs it on the
 * card, logs its header and seals the answer; it can do so only after Handshake has made the link
 * key. Load and Save carry the card, its device key, the PIN and the tries as hex text in a state
 * map. Configure turns words into options, button presses and faults.
 */
#include "BankingPersonality.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "BuildSettings.h"
#include "EmulatorDeviceAuthKey.h"
#include "TestTokenSettings.h"
#include "card/CardStateFile.h"
#include "card/FileListing.h"

namespace {

constexpr char kCardEntry[] = "card";
constexpr char kDeviceKeyEntry[] = "device-key";
constexpr char kUserTriesEntry[] = "user-tries";
constexpr char kUserPinEntry[] = "user-pin";
// In bytes; holds both for a PIN set as an option and for one read back from a state map.
constexpr size_t kMaxUserPin = 125;
constexpr uint8_t kHandshakeMarker = VARNEX_DEVICE_AUTH_MARKER;
// In bytes, for the random message m as well as for the proof made from it.
constexpr size_t kProofLength = 128;
constexpr size_t kCommandBlock = 64;
constexpr size_t kCbwSize = 31;
constexpr size_t kCswSize = 13;
constexpr size_t kMaxOutPiece = 0x800;
// Limits a message in both transports, and also the answers that SetFault accepts.
constexpr size_t kMaxMessage = 0x1046;
constexpr size_t kPacket = 64;
// A 64-byte packet less its six header bytes: total, offset and chunk length, two bytes each.
constexpr size_t kMaxChunk = 58;
constexpr uint16_t kDefaultPublicSize = 4096;
constexpr uint16_t kDefaultPrivateSize = 4096;
constexpr char kHexDigits[] = "0123456789abcdef";
// WritePipe compares all 16 bytes and takes the same block for both directions; direction and
// length come from the wrapper around it.
const uint8_t kCommandBlockBytes[16] = {0xFF, 'K', 'E', 'L', 'V', 'O', 0x00, 0x00, 0x00, 0x55, 0, 0, 0, 0, 0, 0};

std::string ToHex(const uint8_t *bytes, size_t size)
{
    std::string hex(2 * size, '0');
    for (size_t i = 0; i < size; ++i) {
        hex[2 * i] = kHexDigits[bytes[i] >> 4];
        hex[2 * i + 1] = kHexDigits[bytes[i] & 0x0F];
    }
    return hex;
}

// Empty text succeeds with no bytes, so a caller that needs at least one must check that itself.
// After a failure out may be partly filled.
bool FromHex(const std::string &hex, emucard::SecureBytes *out, size_t maxBytes)
{
    if (hex.size() % 2 != 0 || hex.size() / 2 > maxBytes)
        return false;
    out->assign(hex.size() / 2, 0);
    for (size_t i = 0; i < out->size(); ++i) {
        char pair[3] = {hex[2 * i], hex[2 * i + 1], 0};
        char *end = nullptr;
        (*out)[i] = static_cast<uint8_t>(std::strtoul(pair, &end, 16));
        // strtoul alone would take a pair such as "+5" or " 5", so the first character must be a
        // digit itself; the end pointer catches a bad second one.
        if (*end != '\0' || !std::isxdigit(static_cast<unsigned char>(pair[0])))
            return false;
    }
    return true;
}

// Decimal, 0 to 1000000, or the word "endless". "-1" is refused too: strtoul wraps it to a huge
// value, beyond the limit.
bool ParseCount(const std::string &text, uint32_t *out)
{
    if (text == "endless") {
        *out = BankingFaults::kEndless;
        return true;
    }
    char *end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value > 1000000)
        return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

// Hexadecimal without needing a prefix or padding: "9000" gives 0x9000 and "10" gives sixteen.
bool ParseHex16(const std::string &text, uint16_t *out)
{
    char *end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 16);
    if (text.empty() || *end != '\0' || value > 0xFFFF)
        return false;
    *out = static_cast<uint16_t>(value);
    return true;
}

// Bytes 44 33 22 11 give 0x11223344. The top byte is cast first because shifting it as an int
// could reach the sign bit.
uint32_t GetLe32(const uint8_t *in) { return in[0] | in[1] << 8 | in[2] << 16 | static_cast<uint32_t>(in[3]) << 24; }

// The A001, A002, A003 files of the application DF.
emucard::CardFile *StoreFile(emucard::Card &card, uint16_t fid)
{
    // Null when a directory on the path is absent, or when fid names a directory instead of a file
    // with content.
    emucard::CardFile *mf = card.State().files.Mf();
    emucard::CardFile *df = mf ? mf->Child(0x2001) : nullptr;
    emucard::CardFile *ef = df ? df->Child(fid) : nullptr;
    return ef && !ef->IsDf() ? ef : nullptr;
}

emucard::CardPersonality BankingWithSerial(uint32_t locationId)
{
    emucard::CardPersonality p;
    p.model = "T9";
    p.dataFirstCryptogram = true;
    p.serial = {0x54, 0x39, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // The location fills the last four bytes, highest first: 0x14200000 gives 14 20 00 00. Tokens
    // at different locations therefore differ in serial.
    for (int i = 0; i < 4; ++i)
        p.serial[4 + i] = static_cast<uint8_t>(locationId >> (24 - 8 * i));
    p.keys = emucard::EmulatorKeys::FromBuildSettings();
    return p;
}

} // namespace

// Spends one use of a counted fault and tells whether it strikes now. A count of 2 gives true,
// true, then false; kEndless is not counted down.
bool TakeFault(uint32_t &count)
{
    if (count == 0)
        return false;
    if (count != BankingFaults::kEndless)
        --count;
    return true;
}

BankingCard::BankingCard(uint32_t locationId) : card_(BankingWithSerial(locationId))
{
    // This callback and the decrypt one below capture this, so the object has to stay at its
    // address for as long as they can be called.
    data_.handshake = [this](emucard::Bytes &answer) { return Handshake(answer); };
    emucard::RegisterBankingCommands(card_, data_);
    const char *pin = VARNEX_TEST_USER_PIN;
    secrets_.userPin.assign(pin, pin + std::strlen(pin));
    secrets_.deviceDecrypt = [this](std::span<const uint8_t> block) { return DeviceDecrypt(block); };
    emucard::RegisterBankingPinCommands(card_, data_, secrets_);
    emucard::RegisterBankingKeyCommands(card_, data_, secrets_);
    emucard::PersonaliseBankingCard(card_, kDefaultPublicSize, kDefaultPrivateSize);
    // The length -1 makes OpenSSL read up to the terminating zero. If the key does not parse,
    // authKey_ stays null and Handshake answers with an error, while the rest of the card still
    // works.
    BIO *bio = BIO_new_mem_buf(kEmulatorDeviceAuthKeyPem, -1);
    authKey_ = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    MakeDeviceKey();
}

BankingCard::~BankingCard()
{
    EVP_PKEY_free(deviceKey_);
    EVP_PKEY_free(authKey_);
}

// The old key is freed before the new one is made, so a failure leaves no key at all: the blob is
// then empty and DeviceDecrypt returns nothing.
bool BankingCard::MakeDeviceKey(int bits)
{
    EVP_PKEY_free(deviceKey_);
    deviceKey_ = EVP_RSA_gen(static_cast<unsigned>(bits));
    DescribeDeviceKey();
    return deviceKey_ != nullptr;
}

void BankingCard::DescribeDeviceKey()
{
    // Cleared first, so that an early return leaves no description of a former key behind.
    data_.deviceKeyBlob.clear();
    BIGNUM *n = nullptr, *e = nullptr;
    if (!deviceKey_ || !EVP_PKEY_get_bn_param(deviceKey_, OSSL_PKEY_PARAM_RSA_N, &n) ||
        !EVP_PKEY_get_bn_param(deviceKey_, OSSL_PKEY_PARAM_RSA_E, &e)) {
        // The modulus may have been fetched before the exponent failed; BN_free accepts null for
        // the one that was not.
        BN_free(n);
        BN_free(e);
        return;
    }
    // 00, E, exponent least significant byte first, 00 00, M big-endian,
    // modulus least significant byte first.
    const int eLength = BN_num_bytes(e), mLength = BN_num_bytes(n);
    emucard::Bytes exponent(eLength), modulus(mLength);
    BN_bn2lebinpad(e, exponent.data(), eLength);
    BN_bn2lebinpad(n, modulus.data(), mLength);
    // For exponent 65537 and a 2048-bit modulus the blob starts 00 03 01 00 01 00 00 01 00,
    // followed by 256 modulus bytes. Only the length field is big-endian; both numbers are
    // reversed.
    data_.deviceKeyBlob = {0x00, static_cast<uint8_t>(eLength)};
    data_.deviceKeyBlob.insert(data_.deviceKeyBlob.end(), exponent.begin(), exponent.end());
    data_.deviceKeyBlob.insert(data_.deviceKeyBlob.end(),
                               {0x00, 0x00, static_cast<uint8_t>(mLength >> 8), static_cast<uint8_t>(mLength)});
    data_.deviceKeyBlob.insert(data_.deviceKeyBlob.end(), modulus.begin(), modulus.end());
    BN_free(n);
    BN_free(e);
}

// A raw RSA private operation. With RSA_NO_PADDING the block comes back whole, so any padding
// inside it is left to the caller. A missing key and an OpenSSL error both give nullopt.
std::optional<emucard::SecureBytes> BankingCard::DeviceDecrypt(std::span<const uint8_t> block) const
{
    if (!deviceKey_)
        return std::nullopt;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, deviceKey_, nullptr);
    emucard::SecureBytes out(static_cast<size_t>(EVP_PKEY_get_size(deviceKey_)));
    size_t length = out.size();
    const bool ok = ctx && EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
                    EVP_PKEY_decrypt(ctx, out.data(), &length, block.data(), block.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok)
        return std::nullopt;
    out.resize(length);
    return out;
}

void BankingCard::SetButton(ButtonState state)
{
    // These are words for the same Press that "button" reaches through Configure; a state other
    // than pressed or refused becomes "none".
    secrets_.confirm.Press(state == ButtonState::Pressed   ? "ok"
                           : state == ButtonState::Refused ? "cancel"
                                                           : "none");
}

// The proof is m^d mod n for a random m. Whoever holds the public key gets m back by raising the
// proof to the public exponent, can check the marker in its first byte, and shares the link key,
// the first eight bytes of m. Later calls return the stored proof.
emucard::StatusWord BankingCard::Handshake(emucard::Bytes &answer)
{
    if (!authKey_)
        return emucard::sw::kNoPreciseDiagnosis;
    if (proof_.empty()) {
        // One m per power-on: every process attached to the token derives
        // the same link key from it.
        BIGNUM *n = nullptr, *d = nullptr;
        if (!EVP_PKEY_get_bn_param(authKey_, OSSL_PKEY_PARAM_RSA_N, &n) ||
            !EVP_PKEY_get_bn_param(authKey_, OSSL_PKEY_PARAM_RSA_D, &d)) {
            BN_free(n);
            BN_free(d);
            return emucard::sw::kNoPreciseDiagnosis;
        }
        emucard::SecureBytes m(kProofLength);
        card_.Random().Fill(m);
        m[0] = kHandshakeMarker;  // below n's top byte, so m < n
        BIGNUM *bm = BN_bin2bn(m.data(), static_cast<int>(m.size()), nullptr);
        BIGNUM *s = BN_new();
        BN_CTX *ctx = BN_CTX_new();
        // The && chain stops at a failed allocation, so BN_mod_exp never sees a null number or
        // context.
        const bool ok = bm && s && ctx && BN_mod_exp(s, bm, d, n, ctx);
        if (ok) {
            // Proof and link key are set together and only on success; after a failure proof_ is
            // still empty, and the next call tries again with a new m.
            proof_.assign(kProofLength, 0);
            // Padded on the left to 128 bytes, since a result with leading zeros would otherwise
            // come out shorter and shifted.
            BN_bn2binpad(s, proof_.data(), static_cast<int>(kProofLength));
            linkKey_.assign(m.begin(), m.begin() + 8);
        }
        BN_CTX_free(ctx);
        BN_clear_free(bm);
        BN_free(s);
        BN_free(n);
        BN_clear_free(d);
        if (!ok)
            return emucard::sw::kNoPreciseDiagnosis;
    }
    // The fault below alters this copy, not proof_, so clearing the fault brings the good proof
    // back without a new link key.
    answer = proof_;
    // A token without the right private key: the proof does not show the
    // marker.
    if (faults_.wrongMarker)
        answer[0] ^= 0xA5;
    return emucard::sw::kOk;
}

std::vector<uint8_t> BankingCard::ProcessApdu(const std::vector<uint8_t> &wire)
{
    // Nothing in the bytes marks encryption, so the length decides. Once a link key exists, 64 or
    // 128 bytes are opened as ciphertext, while a 5-byte command still runs as clear.
    const bool encrypted = !linkKey_.empty() && !wire.empty() && wire.size() % kCommandBlock == 0;
    emucard::SecureBytes command;
    if (encrypted) {
        auto opened = link_.OpenCommand(linkKey_, wire);
        if (!opened) {
            // The card does not see such a command, and the status goes back in clear. A pending
            // confirmation is kept, as Forget has not been reached.
            log_.push_back("encrypted padding-error");
            return {0x69, 0x88};
        }
        command = std::move(*opened);
    } else {
        command.assign(wire.begin(), wire.end());
    }
    // The key's outcome stays for the polls and the fetches that read it.
    const bool poll = command.size() >= 2 && command[0] == 0x80 &&
                      (command[1] == 0x36 || command[1] == 0x38 || command[1] == 0x5E);
    if (!poll)
        secrets_.confirm.Forget();
    emucard::Bytes answer = card_.Process(command);
    LogCommand(encrypted, command, answer);
    // With clear-status on, a bare two-byte status leaves unsealed even when the command was
    // encrypted; an answer that carries data is sealed all the same.
    if (!encrypted || (clearStatus_ && answer.size() == 2))
        return answer;
    auto sealed = link_.SealAnswer(linkKey_, answer);
    if (!sealed)
        return {0x6F, 0x00};
    return std::vector<uint8_t>(sealed->begin(), sealed->end());
}

void BankingCard::LogCommand(bool encrypted, const emucard::SecureBytes &command, const std::vector<uint8_t> &answer)
{
    // The header, the lengths and the status word: never data.
    const auto apdu = emucard::ParseApdu(command);
    char line[96];
    // The status word is the last two bytes of the answer; an answer too short to hold one is
    // logged as 0000.
    const uint16_t sw = answer.size() >= 2 ? static_cast<uint16_t>(answer[answer.size() - 2] << 8 | answer.back()) : 0;
    if (!apdu) {
        std::snprintf(line, sizeof line, "%s unparsed %04X", encrypted ? "encrypted" : "clear", sw);
    } else {
        // A command without Le shows "Le=-0", which keeps it apart from one whose Le is 0. A read
        // may look like "clear 00 B0 00 00 Lc=0 Le=16 9000".
        std::snprintf(line, sizeof line, "%s %02X %02X %02X %02X Lc=%zu Le=%s%zu %04X",
                      encrypted ? "encrypted" : "clear", apdu->cla, apdu->ins, apdu->p1, apdu->p2, apdu->data.size(),
                      apdu->hasLe ? "" : "-", apdu->hasLe ? apdu->le : 0, sw);
    }
    log_.push_back(line);
}

std::string BankingCard::ApduLog() const
{
    std::string out;
    for (const std::string &line : log_)
        out += line + "\n";
    return out;
}

// Writes from offset 0 and never grows the file: three bytes written to a 4096-byte file change
// the first three and leave the others. Larger input is refused whole.
bool BankingCard::WriteFile(uint16_t fid, const std::vector<uint8_t> &bytes)
{
    emucard::CardFile *ef = StoreFile(card_, fid);
    if (!ef || bytes.size() > ef->content.size())
        return false;
    std::copy(bytes.begin(), bytes.end(), ef->content.begin());
    return true;
}

// Without fid this is the listing of the file system; with one it is that file's content as a line
// of hex, or nullopt when there is none to show.
std::optional<std::string> BankingCard::Files(std::optional<uint16_t> fid) const
{
    if (!fid)
        return emucard::ListFiles(card_.State().files);
    auto hex = emucard::FileContentHex(card_.State().files, *fid);
    if (hex)
        *hex += "\n";
    return hex;
}

std::map<uint8_t, uint64_t> BankingCard::ApduCountByIns() const
{
    std::map<uint8_t, uint64_t> counts;
    // The counter is wider than a byte because a uint8_t could never reach 256 and the loop would
    // not end. Instructions with a count of zero stay out of the map.
    for (unsigned ins = 0; ins < 256; ++ins)
        if (size_t n = card_.ApduCount(static_cast<uint8_t>(ins)))
            counts[static_cast<uint8_t>(ins)] = n;
    return counts;
}

// The entries take effect one after another, not all at once: a bad device key returns false with
// the card state already replaced. A caller should treat false as a token that cannot be used.
bool BankingCard::Load(const StateMap &state)
{
    auto entry = state.find(kCardEntry);
    // The card entry alone decides whether the token is new; without it the other entries are not
    // looked at.
    if (entry == state.end())
        return MakeDeviceKey();  // a new token: its key pair is made now
    emucard::SecureBytes bytes;
    if (!FromHex(entry->second, &bytes, emucard::CardStateFile::kMaxFileSize))
        return false;
    emucard::CardState loaded;
    if (!emucard::CardStateFile(card_.Crypto()).Decode(bytes, loaded))
        return false;
    card_.ReplaceState(std::move(loaded));
    auto key = state.find(kDeviceKeyEntry);
    emucard::SecureBytes der;
    if (key == state.end() || !FromHex(key->second, &der, 4096))
        return false;
    // d2i_AutoPrivateKey moves the pointer it is given past the parsed bytes, hence a separate
    // variable.
    const unsigned char *p = der.data();
    EVP_PKEY_free(deviceKey_);
    deviceKey_ = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
    if (!deviceKey_)
        return false;
    // The blob is derived from the key and not stored, so it has to be rebuilt whenever deviceKey_
    // changes.
    DescribeDeviceKey();
    auto tries = state.find(kUserTriesEntry);
    uint16_t value = 0;
    // Save writes the tries as two hex digits, such as "03"; a larger value is refused rather than
    // cut to a byte.
    if (tries == state.end() || !ParseHex16(tries->second, &value) || value > 0xFF)
        return false;
    data_.userTries = static_cast<uint8_t>(value);
    // Older state files have no PIN entry: the test PIN stays.
    if (auto userPin = state.find(kUserPinEntry); userPin != state.end()) {
        emucard::SecureBytes pin;
        if (!FromHex(userPin->second, &pin, kMaxUserPin))
            return false;
        secrets_.userPin = std::move(pin);
    }
    return true;
}

// If the card cannot be encoded, the map is left exactly as it was, so no new key or PIN ends up
// beside an old card entry.
void BankingCard::Save(StateMap *state) const
{
    emucard::SecureBytes bytes;
    if (!emucard::CardStateFile(card_.Crypto()).Encode(card_.State(), bytes))
        return;
    (*state)[kCardEntry] = ToHex(bytes.data(), bytes.size());
    // A null der makes OpenSSL allocate the buffer, which is ours to free. It holds the private
    // key, so it is wiped as well.
    unsigned char *der = nullptr;
    const int length = deviceKey_ ? i2d_PrivateKey(deviceKey_, &der) : -1;
    // Without a key this entry is not written, yet Load demands one next to a card entry.
    if (length > 0) {
        (*state)[kDeviceKeyEntry] = ToHex(der, static_cast<size_t>(length));
        OPENSSL_clear_free(der, static_cast<size_t>(length));
    }
    (*state)[kUserTriesEntry] = ToHex(&data_.userTries, 1);
    (*state)[kUserPinEntry] = ToHex(secrets_.userPin.data(), secrets_.userPin.size());
}

bool BankingCard::Configure(const std::vector<std::string> &words)
{
    if (words.size() == 3 && words[0] == "option")
        return SetOption(words[1], words[2]);
    if (words.size() == 2 && words[0] == "button")
        return secrets_.confirm.Press(words[1]);
    // At least two words are required, so SetFault always receives a name: "fault not-ready 3"
    // arrives there as "not-ready 3".
    if (words.size() >= 2 && words[0] == "fault")
        return SetFault({words.begin() + 1, words.end()});
    return false;
}

// A name with an unsuitable value is not refused on the spot: it falls through to SetKeyOption,
// which returns false for what it does not know either.
bool BankingCard::SetOption(const std::string &name, const std::string &value)
{
    uint16_t number = 0;
    if (name == "clear-status" && (value == "on" || value == "off")) {
        clearStatus_ = value == "on";
        return true;
    }
    if (name == "record-9001" && (value == "on" || value == "off")) {
        card_.Options().recordWrite9001 = value == "on";
        return true;
    }
    if (name == "ciphers" && (value == "absent" || value == "present")) {
        card_.Options().ciphersAbsent = value == "absent";
        return true;
    }
    // Read as hexadecimal, so "10" sets sixteen tries, not ten.
    if (name == "user-tries" && ParseHex16(value, &number) && number <= 0xFF) {
        data_.userTries = static_cast<uint8_t>(number);
        return true;
    }
    if (name == "card-code") {
        emucard::SecureBytes code;
        // Up to four bytes, given as hex; a shorter code is accepted and stored at its own length.
        if (!FromHex(value, &code, 4))
            return false;
        data_.cardCode.assign(code.begin(), code.end());
        return true;
    }
    if ((name == "a002-size" || name == "a003-size")) {
        uint32_t size = 0;
        emucard::CardFile *ef = StoreFile(card_, name == "a002-size" ? 0xA002 : 0xA003);
        if (!ef || !ParseCount(value, &size) || size > 0x8000)
            return false;
        // The size is kept in three places that must agree: the field, descriptor bytes 2 and 3
        // with the high byte first, and the content length. 4096 is stored as 10 00. Shrinking
        // drops the tail, growing appends zeros.
        ef->size = static_cast<uint16_t>(size);
        ef->descriptor[2] = static_cast<uint8_t>(size >> 8);
        ef->descriptor[3] = static_cast<uint8_t>(size);
        ef->content.resize(size, 0);
        return true;
    }
    return SetKeyOption(name, value);
}

// The PIN, confirmation and key options.
bool BankingCard::SetKeyOption(const std::string &name, const std::string &value)
{
    // False covers more than "off", so the branches that use it test for "off" as well and refuse
    // other words.
    const bool on = value == "on";
    // Comparing rfind at position 0 is a test for the prefix, whose eight characters substr(8)
    // then removes: "confirm-sign" yields "sign".
    if (name.rfind("confirm-", 0) == 0 && (on || value == "off")) {
        const std::string operation = name.substr(8);
        if (operation != "verify" && operation != "change" && operation != "decipher" && operation != "sign")
            return false;
        if (on)
            secrets_.confirm.operations.insert(operation);
        else
            secrets_.confirm.operations.erase(operation);
        return true;
    }
    if (name == "must-change" && (on || value == "off")) {
        secrets_.mustChange = on;
        return true;
    }
    uint16_t number = 0;
    if (name == "reset-answer" && ParseHex16(value, &number) &&
        (number == 0x9000 || number == 0x9001 || number == 0x6F89 || number == 0x6F87)) {
        secrets_.resetAnswer = number;
        return true;
    }
    uint32_t count = 0;
    // Replaces the key pair at once. The bits are decimal, and the result is that of the key
    // generation.
    if (name == "device-key-bits" && ParseCount(value, &count) && count >= 512 && count <= 2048)
        return MakeDeviceKey(static_cast<int>(count));
    if (name == "split" && ParseCount(value, &count) && count <= 0x1000) {
        card_.Options().splitAnswersAbove = count;
        return true;
    }
    // The PIN is taken here as plain characters, whereas the state map holds it in hex.
    if (name == "user-pin" && value.size() <= kMaxUserPin) {
        secrets_.userPin.assign(value.begin(), value.end());
        return true;
    }
    return false;
}

// The number of words selects the form: one for a switch, two for a name with a number, three or
// four for faults tied to an instruction. Instructions and status words are hex, counts are
// decimal.
bool BankingCard::SetFault(const std::vector<std::string> &words)
{
    const std::string &name = words[0];
    if (words.size() == 1) {
        if (name == "wrong-marker")
            faults_.wrongMarker = true;
        else if (name == "clear") {
            // Resets both sets, the token's own faults and those inside the card; options set
            // through SetOption stay.
            faults_ = BankingFaults{};
            card_.Faults() = emucard::CardFaults{};
        } else
            return false;
        return true;
    }
    uint32_t count = 0;
    // Not all these numbers count repetitions: for "stall-after" and "short-data" the number is
    // how many answer bytes still get through, and for "final-status" it is the status byte
    // itself, in decimal.
    if (words.size() == 2 && ParseCount(words[1], &count)) {
        if (name == "exclusive-device")
            faults_.exclusiveDeviceOpens = count;
        else if (name == "exclusive-interface")
            faults_.exclusiveInterfaceOpens = count;
        else if (name == "cbw-aborted")
            faults_.cbwAborted = count;
        else if (name == "cbw-timeout")
            faults_.cbwTimeout = count;
        else if (name == "not-ready")
            faults_.notReady = count;
        else if (name == "repeat-packet")
            faults_.repeatPacket = count;
        else if (name == "stall-after")
            faults_.stallAfter = count;
        else if (name == "short-data")
            faults_.shortAfter = count;
        else if (name == "final-status" && count <= 0xFF)
            faults_.finalStatus = static_cast<uint8_t>(count);
        else
            return false;
        return true;
    }
    // status INS SW: the instruction is answered with that word, unexecuted.
    uint16_t ins = 0, status = 0;
    if (words.size() == 3 && name == "status" && ParseHex16(words[1], &ins) && ins <= 0xFF &&
        ParseHex16(words[2], &status)) {
        card_.Faults().statusByIns[static_cast<uint8_t>(ins)] = status;
        return true;
    }
    // nth INS N SW: only the N-th command of the instruction from now on.
    uint32_t nth = 0;
    // Counting starts at 1, so 0 names no command, and "endless" is refused because exactly one
    // command is meant.
    if (words.size() == 4 && name == "nth" && ParseHex16(words[1], &ins) && ins <= 0xFF && ParseCount(words[2], &nth) &&
        nth > 0 && nth != BankingFaults::kEndless && ParseHex16(words[3], &status)) {
        card_.Faults().counted.ArmStatus(static_cast<uint8_t>(ins), nth, status);
        return true;
    }
    // answer INS HEX: the instruction is answered with exactly those bytes;
    // answer-at INS N HEX: only its N-th command from now on, once.
    emucard::SecureBytes bytes;
    if (words.size() == 4 && name == "answer-at" && ParseHex16(words[1], &ins) && ins <= 0xFF &&
        ParseCount(words[2], &nth) && nth > 0 && nth != BankingFaults::kEndless &&
        FromHex(words[3], &bytes, kMaxMessage) && !bytes.empty()) {
        card_.Faults().counted.ArmAnswer(static_cast<uint8_t>(ins), nth, {bytes.begin(), bytes.end()});
        return true;
    }
    // Unlike "answer-at", this form accepts an empty HEX and then arms an answer of no bytes.
    if (words.size() == 3 && name == "answer" && ParseHex16(words[1], &ins) && ins <= 0xFF &&
        FromHex(words[2], &bytes, kMaxMessage)) {
        card_.Faults().answerByIns[static_cast<uint8_t>(ins)] = {bytes.begin(), bytes.end()};
        return true;
    }
    return false;
}

bool MassStorageTransport::RefuseOpen(bool device)
{
    return TakeFault(device ? faults_.exclusiveDeviceOpens : faults_.exclusiveInterfaceOpens);
}

// The tag bytes 44 33 22 11 can be fixed because WritePipe accepts no wrapper with another tag;
// the four zeros after them are the residue.
TransferResult MassStorageTransport::Status(uint8_t status)
{
    TransferResult result;
    result.data = {'U', 'S', 'B', 'S', 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0, status};
    return result;
}

// One exchange passes through two wrappers. The first, with direction 00, leads to Data; when the
// announced bytes are in, the token runs and Status follows. The second, with direction 80, leads
// to Answer and then FinalStatus. Outside Data, whatever is written is judged as a wrapper.
TransferResult MassStorageTransport::WritePipe(uint8_t endpoint, const std::vector<uint8_t> &bytes, ITokenSide *token)
{
    TransferResult result;
    if (endpoint != 0x02) {
        result.status = bus::kBadArgument;
        return result;
    }
    if (phase_ == Phase::Data) {
        // The write itself still reports success; the refusal shows up as status 1 on the next
        // read.
        if (bytes.size() > kMaxOutPiece || data_.size() + bytes.size() > announced_) {
            phase_ = Phase::Status;
            status_ = 1;
            return result;
        }
        data_.insert(data_.end(), bytes.begin(), bytes.end());
        // The token runs once the pieces add up: with 3000 announced, a piece of 2048 waits and
        // the following 952 trigger the exchange. The answer is kept until a wrapper asks for it.
        if (data_.size() == announced_) {
            const std::vector<uint8_t> answer = token->Exchange(std::vector<uint8_t>(data_.begin(), data_.end()));
            answer_.assign(answer.begin(), answer.end());
            data_.clear();
            phase_ = Phase::Status;
            status_ = 0;
        }
        return result;
    }
    // A command block wrapper, checked field by field.
    const bool wellFormed = bytes.size() == kCbwSize && std::memcmp(bytes.data(), "USBC", 4) == 0 &&
                            GetLe32(bytes.data() + 4) == 0x11223344 && bytes[13] == 0 && bytes[14] == 0x0A &&
                            std::memcmp(bytes.data() + 15, kCommandBlockBytes, 16) == 0 &&
                            (bytes[12] == 0x00 || bytes[12] == 0x80);
    if (!wellFormed) {
        phase_ = Phase::Status;
        status_ = 1;
        return result;
    }
    const uint32_t length = GetLe32(bytes.data() + 8);
    if (bytes[12] == 0x00) {
        // These faults strike before any state changes, so the host can send the same wrapper
        // again. With both armed, the aborts are used up before the first timeout.
        if (TakeFault(faults_.cbwAborted)) {
            result.status = bus::kAborted;
            return result;
        }
        if (TakeFault(faults_.cbwTimeout)) {
            result.status = bus::kTransactionTimeout;
            return result;
        }
        if (length == 0 || length > kMaxMessage) {
            phase_ = Phase::Status;
            status_ = 1;
            return result;
        }
        announced_ = length;
        data_.clear();
        answer_.clear();
        phase_ = Phase::Data;
        return result;
    }
    // Nothing to fetch: either no exchange has taken place or its answer has already been read.
    if (answer_.empty() || length == 0) {
        phase_ = Phase::Status;
        status_ = 1;
        return result;
    }
    // From here announced_ is the most the host will take, no longer the size of its own message.
    announced_ = length;
    phase_ = Phase::Answer;
    return result;
}

TransferResult MassStorageTransport::ReadPipe(uint8_t endpoint, uint32_t length, ITokenSide *)
{
    TransferResult result;
    if (endpoint != 0x81) {
        result.status = bus::kBadArgument;
        return result;
    }
    switch (phase_) {
    case Phase::Status:
        phase_ = Phase::Idle;
        return Status(status_);
    case Phase::Answer: {
        // The smallest of the three wins: an answer of 300 bytes with 512 announced and a read of
        // 64 gives 64. The remainder is dropped below, so an answer must be fetched in a single
        // read.
        size_t n = std::min<size_t>({answer_.size(), announced_, length});
        // A stall takes precedence over short data when both are armed; the latter then waits for
        // a later answer. Both are used once.
        if (faults_.stallAfter) {
            n = std::min(n, *faults_.stallAfter);
            faults_.stallAfter.reset();
            phase_ = Phase::Stalled;
        } else if (faults_.shortAfter) {
            n = std::min(n, *faults_.shortAfter);
            faults_.shortAfter.reset();
            phase_ = Phase::FinalStatus;
            // Nothing at all: the good status comes in place of the data.
            if (n == 0) {
                answer_.clear();
                phase_ = Phase::Idle;
                return Status(0);
            }
        } else {
            phase_ = Phase::FinalStatus;
        }
        result.data.assign(answer_.begin(), answer_.begin() + static_cast<std::ptrdiff_t>(n));
        answer_.clear();
        return result;
    }
    case Phase::FinalStatus: {
        phase_ = Phase::Idle;
        // An armed final status applies to one answer and then gives way to 0 again.
        const uint8_t status = faults_.finalStatus.value_or(0);
        faults_.finalStatus.reset();
        return Status(status);
    }
    case Phase::Stalled:
    case Phase::Idle:
    case Phase::Data:
        break;
    }
    // The phase is left alone, so a stalled pipe keeps failing until ClearStall or Reset, and a
    // read in the middle of Data does not lose the bytes gathered.
    result.status = bus::kPipeStalled;
    return result;
}

void MassStorageTransport::ClearStall(uint8_t)
{
    // Moves on to the status rather than to Idle, as the host still has to collect it after the
    // broken data.
    if (phase_ == Phase::Stalled)
        phase_ = Phase::FinalStatus;
}

// Armed faults survive a reset. announced_ and status_ need no clearing, because they are set
// again before a phase that uses them begins.
void MassStorageTransport::Reset()
{
    phase_ = Phase::Idle;
    data_.clear();
    answer_.clear();
}

bool HidTransport::RefuseOpen(bool device)
{
    // The HID device is opened with seize: only its interface can refuse.
    return !device && TakeFault(faults_.exclusiveInterfaceOpens);
}

// A message comes in packets that state total, offset and chunk, high byte first. One of 100 bytes
// takes two: offset 0 with 58 bytes, then offset 58 with 42. The second completes it and runs the
// token.
TransferResult HidTransport::WritePipe(uint8_t endpoint, const std::vector<uint8_t> &packet, ITokenSide *token)
{
    TransferResult result;
    if (endpoint != 0x02 || packet.size() != kPacket) {
        result.status = bus::kBadArgument;
        return result;
    }
    const size_t total = packet[0] << 8 | packet[1];
    const size_t offset = packet[2] << 8 | packet[3];
    const size_t chunk = packet[4] << 8 | packet[5];
    // Offset 0 starts afresh even in the middle of a message, so a host that gave up can simply
    // begin again.
    if (offset == 0) {
        message_.clear();
        total_ = total;
    }
    // Out of order, oversized or inconsistent: the half message is dropped.
    if (total == 0 || total != total_ || total > kMaxMessage || chunk > kMaxChunk || offset != message_.size() ||
        offset + chunk > total) {
        message_.clear();
        total_ = 0;
        result.status = bus::kError;
        return result;
    }
    message_.insert(message_.end(), packet.begin() + 6, packet.begin() + 6 + static_cast<std::ptrdiff_t>(chunk));
    if (message_.size() < total_)
        return result;
    const std::vector<uint8_t> answer = token->Exchange(std::vector<uint8_t>(message_.begin(), message_.end()));
    message_.clear();
    total_ = 0;
    // Packets of an earlier answer that were not read are dropped, so that they cannot be mistaken
    // for this one.
    packets_.clear();
    // An answer of 130 bytes becomes packets at 0, 58 and 116 with 58, 58 and 14 bytes, padded
    // with zeros. Byte 4 stays 0 because a piece fits in one byte. An empty answer queues nothing.
    for (size_t at = 0; at < answer.size(); at += kMaxChunk) {
        const size_t piece = std::min(kMaxChunk, answer.size() - at);
        std::vector<uint8_t> out(kPacket, 0);
        out[0] = static_cast<uint8_t>(answer.size() >> 8);
        out[1] = static_cast<uint8_t>(answer.size());
        out[2] = static_cast<uint8_t>(at >> 8);
        out[3] = static_cast<uint8_t>(at);
        out[5] = static_cast<uint8_t>(piece);
        std::copy_n(answer.begin() + static_cast<std::ptrdiff_t>(at), piece, out.begin() + 6);
        packets_.push_back(std::move(out));
    }
    return result;
}

TransferResult HidTransport::ReadPipe(uint8_t endpoint, uint32_t, ITokenSide *)
{
    TransferResult result;
    result.data.assign(kPacket, 0);
    // Not ready, like a wrong endpoint, is an all-zero packet and not a bus error. The fault is
    // tested last, so it is spent only when a packet is actually waiting and being held back.
    if (endpoint != 0x82 || packets_.empty() || TakeFault(faults_.notReady))
        return result;  // not ready
    // A repeated packet stays at the front, the answer goes no further.
    if (TakeFault(faults_.repeatPacket)) {
        result.data = packets_.front();
        return result;
    }
    result.data = std::move(packets_.front());
    packets_.pop_front();
    return result;
}

// Drops the half message and the unread answer; armed faults stay.
void HidTransport::Reset()
{
    message_.clear();
    total_ = 0;
    packets_.clear();
}
