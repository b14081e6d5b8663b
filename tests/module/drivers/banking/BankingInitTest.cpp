// Card initialisation on both banking drivers: the application reset with
// the new PIN (confirmed on the token when it asks) and the 474-byte index
// image with the label and flags.
#include <cstring>

#include "BankingDriverFixture.h"
#include "store/StoreHeader.h"
#include "store/StoreInitParams.h"

using namespace bankingtest;

namespace {

// Runs InitToken against the emulated token and checks three things: the answer it gives, the
// commands it sent and the index file the card then holds. A test plugs in a token, builds a
// header and parameters with Header() and Params(), clears the log where the commands matter, and
// calls InitToken. The bytes are then read straight from the emulator by IndexFile(), so they do
// not pass through the driver under test. InitToken also writes into the caller's header and
// parameters, so a test that calls it again for another label starts from a fresh pair.
class BankingInitTest : public BankingFixture {
protected:
    StoreHeader Header()
    {
        // The values are marks to be found again. The label is all 'x', so a test can see which
        // label bytes InitToken wrote, and TokenFlags is a pattern that differs from the flag
        // bytes expected in the image.
        StoreHeader h{};
        std::memcpy(h.Magic, "QXFS", 4);
        std::memset(h.Label, 'x', sizeof h.Label);
        h.TokenFlags = 0x11111111;
        h.PublicDirLength = 60;
        h.PrivateDirLength = 30;
        return h;
    }
    StoreInitParams Params(const char *label, const char *pin)
    {
        StoreInitParams p{};
        p.Label = label;
        p.UserPin = pin;
        return p;
    }
    Bytes IndexFile() { return emulator_.FileBytes(location_, "A001"); }
};

TEST_P(BankingInitTest, TheResetSetsTheNewPinAndTheIndexHoldsHeaderLabelAndFlags)
{
    // An ASSERT inside PlugAndConnect leaves only that helper. This wrapper ends the test as well,
    // so that it does not go on with a null token_.
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    StoreHeader header = Header();
    StoreInitParams params = Params("A label of exactly forty characters.....", "24680");
    ASSERT_EQ(token_->InitToken(&params, &header), CKR_OK);
    // Params() does not set LayoutCode, so 0x20001 is what InitToken put there. A code the caller
    // has set stays as it is, as the test of short labels shows with 0x10001.
    const uint64_t layout = params.LayoutCode;
    EXPECT_EQ(layout, 0x20001u);
    EXPECT_EQ(std::string(header.Label, 32), "A label of exactly forty charact");

    // 474 bytes make three writes, 232 + 232 + 10, at offsets 0, 0x00E8 (232) and 0x01D0 (464).
    // The 40-character label is cut to its first 32, at bytes 10 to 41, and byte 94 holds the 60
    // that Header() put in PublicDirLength.
    const Bytes image = IndexFile();
    ASSERT_EQ(image.size(), 474u);
    EXPECT_EQ(std::string(image.begin() + 10, image.begin() + 42), "A label of exactly forty charact");
    EXPECT_EQ(Bytes(image.begin() + 74, image.begin() + 78), (Bytes{0x0C, 0x04, 0x88, 0x00}));
    EXPECT_EQ(std::string(image.begin(), image.begin() + 4), "QXFS");
    EXPECT_EQ(image[94], 60);
    EXPECT_TRUE(std::all_of(image.begin() + 114, image.end(), [](uint8_t b) { return b == 0; }));
    // The image goes in 232-byte pieces after the reset block.
    std::vector<std::string> writes;
    bool reset = false;
    for (const std::string &line : Commands()) {
        reset = reset || line == "84 3E 00 00 Lc=128 Le=-0 9000";
        if (line.rfind("80 D6", 0) == 0)
            writes.push_back(line);
    }
    EXPECT_TRUE(reset);
    EXPECT_EQ(writes, (std::vector<std::string>{"80 D6 00 00 Lc=232 Le=-0 9000", "80 D6 00 E8 Lc=232 Le=-0 9000",
                                                "80 D6 01 D0 Lc=10 Le=-0 9000"}));
    EXPECT_EQ(Verify(VARNEX_TEST_USER_PIN), CKR_PIN_INCORRECT);
    EXPECT_EQ(Verify("24680"), CKR_OK);
}

TEST_P(BankingInitTest, FailingSelectsOfTheMasterFileAndTheApplicationAreIgnored)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    // The first two selects after the reset: 3F00, then the name.
    Emulator({"fault", "nth", "A4", "1", "6A82"});
    // Both faults are set after PlugAndConnect, whose own select of the application would
    // otherwise use up the first one.
    Emulator({"fault", "nth", "A4", "2", "6A82"});
    ClearLog();
    StoreHeader header = Header();
    StoreInitParams params = Params("Selects", "24680");
    ASSERT_EQ(token_->InitToken(&params, &header), CKR_OK);
    std::vector<std::string> selects;
    for (const std::string &line : Commands())
        if (line.rfind("00 A4", 0) == 0)
            selects.push_back(line);
    // The third select has to succeed. Only its status word is compared, so its parameters and
    // length are left open here.
    ASSERT_EQ(selects.size(), 3u);
    EXPECT_EQ(selects[0], "00 A4 00 00 Lc=2 Le=-0 6A82");
    EXPECT_EQ(selects[1], "00 A4 04 00 Lc=16 Le=-0 6A82");
    EXPECT_EQ(selects[2].substr(selects[2].size() - 4), "9000");
    const Bytes image = IndexFile();
    EXPECT_EQ(std::string(image.begin() + 10, image.begin() + 17), "Selects");
}

TEST_P(BankingInitTest, ShortAndEmptyLabelsAndTheLayoutCode)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    StoreHeader header = Header();
    StoreInitParams params = Params("Short", "24680");
    params.LayoutCode = 0x10001;
    ASSERT_EQ(token_->InitToken(&params, &header), CKR_OK);
    const uint64_t layout = params.LayoutCode;
    EXPECT_EQ(layout, 0x10001u);
    Bytes image = IndexFile();
    // The image and the caller's header differ on purpose: the image pads "Short" with 27 spaces,
    // while in the header only the five characters are written and the other 27 bytes keep their
    // 'x'.
    EXPECT_EQ(std::string(image.begin() + 10, image.begin() + 42), "Short" + std::string(27, ' '));
    EXPECT_EQ(std::string(header.Label, 32), "Short" + std::string(27, 'x'));

    header = Header();
    params = Params("", "24680");
    ASSERT_EQ(token_->InitToken(&params, &header), CKR_OK);
    image = IndexFile();
    EXPECT_EQ(std::string(image.begin() + 10, image.begin() + 42), std::string(32, ' '));
    EXPECT_EQ(std::string(header.Label, 32), std::string(32, 'x'));
}

TEST_P(BankingInitTest, TheTokensAnswersToTheResetDecide)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    struct Case {
        const char *answer;
        const char *outcome;
        CK_RV rv;
        bool written;
    } cases[] = {
        {"9001", "ok", CKR_OK, true},           {"9001", "cancel", CKR_CANCEL, false},
        {"9001", "timeout", CKR_VENDOR_TOKEN_TIMEOUT, false}, {"6F89", "ok", CKR_CANCEL, false},
        {"6F87", "ok", CKR_VENDOR_TOKEN_TIMEOUT, false},
    };
    // With 9001 the driver asks for a confirmation and its outcome decides; 6F89 and 6F87 are
    // themselves the cancel and the timeout. The index may be written only after a reset that went
    // through, so a refused one must leave no 80 D6 in the log.
    for (const Case &c : cases) {
        Emulator({"option", "reset-answer", c.answer});
        script_.outcome = c.outcome;
        script_.asked.clear();
        StoreHeader header = Header();
        StoreInitParams params = Params(c.answer, "24680");
        ClearLog();
        EXPECT_EQ(token_->InitToken(&params, &header), c.rv) << c.answer << " " << c.outcome;
        bool written = false;
        for (const std::string &line : Commands())
            written = written || line.rfind("80 D6", 0) == 0;
        EXPECT_EQ(written, c.written) << c.answer << " " << c.outcome;
        if (std::string(c.answer) == "9001") {
            ASSERT_EQ(script_.asked.size(), 1u);
            EXPECT_EQ(script_.asked[0].title, "common sign");
            EXPECT_EQ(script_.asked[0].language, 0x0804u);
        }
    }
}

TEST_P(BankingInitTest, OverlongPinsAndNullPointersSendNothing)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    ClearLog();
    StoreHeader header = Header();
    const std::string longPin(108, '1');
    StoreInitParams params = Params("Label", longPin.c_str());
    EXPECT_EQ(token_->InitToken(&params, &header), CKR_PIN_LEN_RANGE);
    params = Params(nullptr, "24680");
    EXPECT_EQ(token_->InitToken(&params, &header), CKR_ARGUMENTS_BAD);
    params = Params("Label", nullptr);
    EXPECT_EQ(token_->InitToken(&params, &header), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token_->InitToken(nullptr, &header), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token_->ResetApplication(nullptr, false), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token_->Reserved79(), CKR_DEVICE_ERROR);
    // The empty log covers the six calls above together: none of them may reach the token before
    // it is refused.
    EXPECT_TRUE(Log().empty());
    // 107 characters still fit the block.
    const std::string longest(107, '3');
    params = Params("Label", longest.c_str());
    ASSERT_EQ(token_->InitToken(&params, &header), CKR_OK);
    EXPECT_EQ(Verify(longest), CKR_OK);
}

INSTANTIATE_TEST_SUITE_P(Transports, BankingInitTest, ::testing::Values("mass", "hid"), Both);

} // namespace
