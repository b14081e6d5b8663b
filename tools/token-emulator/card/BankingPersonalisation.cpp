/*
 * Reissues a banking card in place: it checks the PIN values, notes the store file sizes, installs
 * a fresh card state and writes a new index image into it. The user PIN goes into BankingSecrets
 * and the retry byte into BankingData, both outside the card state. The sizes must be read first,
 * because the new files are made from them.
 */
#include "card/BankingPersonalisation.h"

#include "card/BankingCommands.h"
#include "card/BankingPinCommands.h"
#include "card/Card.h"
#include "card/StoreIndexImage.h"

namespace emucard {

namespace {

constexpr uint8_t kMaxTries = 15;
constexpr uint16_t kApplication = 0x2001;

// Walks down from the MF, so the currently selected file does not matter. Null when a step is
// missing or fid names a DF.
CardFile* StoreEf(Card& card, uint16_t fid) {
    CardFile* mf = card.State().files.Mf();
    CardFile* df = mf ? mf->Child(kApplication) : nullptr;
    CardFile* ef = df ? df->Child(fid) : nullptr;
    return ef && !ef->IsDf() ? ef : nullptr;
}

}  // namespace

bool PersonaliseBanking(Card& card, BankingData& data, BankingSecrets& secrets, const BankingPersonalisation& v,
                        std::string* error) {
    if (v.userPin.size() < kStoreMinPin || v.userPin.size() > kStoreMaxPin) {
        *error = "the user PIN has 4 to 16 characters";
        return false;
    }
    if (v.userTries < 1 || v.userTries > kMaxTries) {
        *error = "tries are 1 to 15";
        return false;
    }
    // The zones keep the sizes the card's files have now.
    CardFile* publicEf = StoreEf(card, 0xA002);
    CardFile* privateEf = StoreEf(card, 0xA003);
    const uint16_t publicSize = publicEf ? publicEf->size : 0;
    const uint16_t privateSize = privateEf ? privateEf->size : 0;
    if (publicSize == 0 || privateSize == 0) {
        *error = "the card has no store files";
        return false;
    }
    CardState fresh;
    fresh.serial = card.State().serial;
    fresh.configWord = card.State().configWord;
    // The CardFile pointers above belong to the state replaced here; only the copied sizes may be
    // used after this.
    card.ReplaceState(std::move(fresh));
    PersonaliseBankingCard(card, publicSize, privateSize);

    StoreIndexValues index;
    index.label = v.label;
    index.serial = card.State().serial;
    index.publicZone = publicSize;
    index.privateZone = privateSize;
    index.rsaKeyFiles = v.rsaKeyFiles;
    index.sm2KeyFiles = v.sm2KeyFiles;
    index.versions = {1, 0, 1, 0};
    const Bytes image = StoreIndexImage(index);
    CardFile* indexEf = StoreEf(card, 0xA001);
    if (!indexEf || indexEf->content.size() < image.size()) {
        *error = "the card refused its personalisation";
        return false;
    }
    std::copy(image.begin(), image.end(), indexEf->content.begin());
    secrets.userPin = v.userPin;
    secrets.mustChange = false;
    // Multiplying by 0x11 puts the count in both nibbles, maximum and tries left: 6 gives 0x66.
    // The limit of 15 keeps each in its nibble.
    data.userTries = static_cast<uint8_t>(v.userTries * 0x11);
    return true;
}

}  // namespace emucard
