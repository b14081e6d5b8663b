// The personalised banking token of "plug --personalised", apart from the
// rest of the banking card.
#include "BankingPersonality.h"
#include "card/BankingPersonalisation.h"

bool BankingCard::Personalise(const PersonalisationRequest &request, std::string *error)
{
    // The request's numbers are wider than a byte, so the range is settled before the casts below:
    // 256 tries would otherwise narrow to 0. A refusal returns before the card is touched, and
    // error must point to a string.
    if (request.userTries > 0xFF || request.rsaKeyFiles > 0xFF || request.sm2KeyFiles > 0xFF) {
        *error = "tries and key files are single bytes";
        return false;
    }
    emucard::BankingPersonalisation values;
    values.label = request.label;
    values.userPin.assign(request.userPin.begin(), request.userPin.end());
    values.userTries = static_cast<uint8_t>(request.userTries);
    values.rsaKeyFiles = static_cast<uint8_t>(request.rsaKeyFiles);
    values.sm2KeyFiles = static_cast<uint8_t>(request.sm2KeyFiles);
    return emucard::PersonaliseBanking(card_, data_, secrets_, values, error);
}
