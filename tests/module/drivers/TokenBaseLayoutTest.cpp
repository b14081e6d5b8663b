// The 78 operations of CTokenBase keep their fixed slot order (Itanium C++
// ABI: a pointer to a virtual member holds 1 + its byte offset in the
// virtual table; the destructor takes slots 0 and 1).
#include <gtest/gtest.h>

#include <cstring>

#include "drivers/CTokenBase.h"

namespace {

// Turns pointers to CTokenBase's virtual members into virtual table slot numbers and compares them
// with a fixed list, so an operation that was moved or inserted is reported by name. The macro
// supplies the name and measured slot of a row, and the test walks the rows. The member pointer is
// copied into two words because it cannot be cast to an integer. With 8-byte pointers a first word
// of 17 gives (17 - 1) / 8 = slot 2, while an even word is a plain function address and gives -1.
template <typename Pmf>
long VirtualSlot(Pmf pmf)
{
    // The copy below reads two full words, so a member pointer of another size must stop the
    // build.
    static_assert(sizeof(Pmf) == 2 * sizeof(void *));
    uintptr_t raw[2];
    std::memcpy(raw, &pmf, sizeof raw);
    if ((raw[0] & 1) == 0)
        return -1; // not virtual
    return static_cast<long>((raw[0] - 1) / sizeof(void *));
}

// Expands to two initialisers, which fill the name and actual fields after the expected slot, so
// the field order in Slot matters. The name must not be overloaded, or the template could not
// deduce which member is meant.
#define SLOT(name) #name, VirtualSlot(&CTokenBase::name)

struct Slot {
    long expected;
    const char *name;
    long actual;
};

TEST(TokenBaseLayout, OperationsKeepTheirSlots)
{
    const Slot slots[] = {
    Slot{2, SLOT(GetTokenType)},
    Slot{3, SLOT(GetSerialNumber)},
    Slot{4, SLOT(DestroyLock)},
    Slot{5, SLOT(BeginTransaction)},
    Slot{6, SLOT(EndTransaction)},
    Slot{7, SLOT(Reserved7)},
    Slot{8, SLOT(GenerateRandom)},
    Slot{9, SLOT(InitToken)},
    Slot{10, SLOT(SelectApplication)},
    Slot{11, SLOT(VerifyPin)},
    Slot{12, SLOT(InitUserPin)},
    Slot{13, SLOT(ChangePin)},
    Slot{14, SLOT(GetCachedPin)},
    Slot{15, SLOT(GetPinInfo)},
    Slot{16, SLOT(GetMaxKeyIndex)},
    Slot{17, SLOT(GetKeyContainerCount)},
    Slot{18, SLOT(GenerateRsaKeyPair)},
    Slot{19, SLOT(ImportRsaPublicKey)},
    Slot{20, SLOT(RsaPkcsPrivateOperation)},
    Slot{21, SLOT(ImportRsaPrivateKey)},
    Slot{22, SLOT(KeyPairHook)},
    Slot{23, SLOT(Sign)},
    Slot{24, SLOT(RsaPrivateOperation)},
    Slot{25, SLOT(ReadRsaPublicKey)},
    Slot{26, SLOT(GenerateSm2KeyPair)},
    Slot{27, SLOT(ReadSm2PublicKey)},
    Slot{28, SLOT(Sm2Verify)},
    Slot{29, SLOT(Sm2Encrypt)},
    Slot{30, SLOT(Sm2Decrypt)},
    Slot{31, SLOT(ImportSm2PublicKey)},
    Slot{32, SLOT(ImportSm2PrivateKey)},
    Slot{33, SLOT(HashInit)},
    Slot{34, SLOT(HashUpdate)},
    Slot{35, SLOT(HashFinal)},
    Slot{36, SLOT(GetMechanismList)},
    Slot{37, SLOT(GetMechanismInfo)},
    Slot{38, SLOT(GetModelName)},
    Slot{39, SLOT(GetVersion)},
    Slot{40, SLOT(Connect)},
    Slot{41, SLOT(ProbeOptionalMechanisms)},
    Slot{42, SLOT(Disconnect)},
    Slot{43, SLOT(GetCosVersion)},
    Slot{44, SLOT(GetAtr)},
    Slot{45, SLOT(GetPinFlags)},
    Slot{46, SLOT(Ssf33EcbCrypt)},
    Slot{47, SLOT(Ssf33CbcEncrypt)},
    Slot{48, SLOT(Ssf33CbcDecrypt)},
    Slot{49, SLOT(Scb2EcbCrypt)},
    Slot{50, SLOT(Scb2CbcEncrypt)},
    Slot{51, SLOT(Scb2CbcDecrypt)},
    Slot{52, SLOT(Reserved52)},
    Slot{53, SLOT(ReadBinary)},
    Slot{54, SLOT(UpdateBinary)},
    Slot{55, SLOT(SelectFileWithSize)},
    Slot{56, SLOT(SelectFile)},
    Slot{57, SLOT(Reserved57)},
    Slot{58, SLOT(EraseCard)},
    Slot{59, SLOT(Reserved59)},
    Slot{60, SLOT(WriteTaggedData)},
    Slot{61, SLOT(ZoneToFileId)},
    Slot{62, SLOT(CheckStoreKind)},
    Slot{63, SLOT(SendRawApdu)},
    Slot{64, SLOT(GetDeviceInfo)},
    Slot{65, SLOT(EraseToken)},
    Slot{66, SLOT(GetPinRetriesLeft)},
    Slot{67, SLOT(GetButtonStatus)},
    Slot{68, SLOT(Ssf33CbcCrypt)},
    Slot{69, SLOT(Ssf33KeyCrypt)},
    Slot{70, SLOT(Scb2CbcCrypt)},
    Slot{71, SLOT(Scb2KeyCrypt)},
    Slot{72, SLOT(ImportSymmetricKey)},
    Slot{73, SLOT(SymmetricCipher)},
    Slot{74, SLOT(ReadPinRetryByte)},
    Slot{75, SLOT(Transmit)},
    Slot{76, SLOT(OnBeginTransaction)},
    Slot{77, SLOT(OnEndTransaction)},
    };
    // Slots 2 to 77 make 76 rows, and the destructor's two bring the table to 78. A row left out
    // of the list is caught here, since the loop checks just the rows it finds.
    ASSERT_EQ(std::size(slots), 76u);
    // The check does not stop at the first mismatch: one operation inserted early shifts those
    // after it, and the first name reported points at the place.
    for (const Slot &s : slots)
        EXPECT_EQ(s.actual, s.expected) << s.name;
}

} // namespace
