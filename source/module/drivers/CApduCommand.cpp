/*
 * Fills a command's fields through one path: the constructor and Clear both go through Set, so a
 * reused command keeps nothing of its earlier contents.
 */
#include "drivers/CApduCommand.h"

CApduCommand::CApduCommand(uint64_t cla, uint64_t ins, uint64_t p1, uint64_t p2, uint64_t lc,
                           const uint8_t *data, uint64_t le)
{
    Set(cla, ins, p1, p2, lc, data, le);
}

void CApduCommand::Set(uint64_t cla, uint64_t ins, uint64_t p1, uint64_t p2, uint64_t lc, const uint8_t *data,
                       uint64_t le)
{
    Cla = cla;
    Ins = ins;
    P1 = p1;
    P2 = p2;
    Lc = lc;
    Le = le;
    // Emptied before the test, so a null pointer cannot leave old data beside the new Lc.
    Data.clear();
    if (lc != 0 && data != nullptr)
        Data.Assign(data, lc);
}

void CApduCommand::Clear() { Set(0, 0, 0, 0, 0, nullptr, 0); }
