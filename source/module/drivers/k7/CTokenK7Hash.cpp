// On-card SM3 of the first token model: a context set up by MSE SET, data
// in chained pieces, and the digest fetched with a raw command over the
// control pipe.
#include "drivers/k7/CTokenK7.h"
#include "drivers/Sm2TokenCommands.h"

CK_RV CTokenK7::HashInit() { return OnCardHashInit(PlainTransmitter()); }

CK_RV CTokenK7::HashUpdate(const uint8_t *data, uint64_t length)
{
    return OnCardHashUpdate(PlainTransmitter(), data, length);
}

CK_RV CTokenK7::HashFinal(uint8_t *digest, uint64_t capacity)
{
    return OnCardHashFinal(
        [this](const uint8_t *command, uint64_t length, uint8_t *answer, uint64_t *answerLength, uint32_t timeoutMs) {
            return ControlExchange(command, length, answer, answerLength, timeoutMs);
        },
        digest, capacity);
}

PlainTransmit CTokenK7::PlainTransmitter()
{
    return [this](CApduCommand &command, uint8_t *response, uint64_t *responseLength) {
        return TransmitPlain(command, response, responseLength);
    };
}
