/*
 * Lets one test body run against three drivers picked by the test parameter. PlugAndConnect has to
 * come first: it plugs the emulated token, stores the location that the other helpers pass to the
 * emulator, builds the matching driver and connects it. Commands then go out through the driver,
 * by Raw for example, and Lines reads back what the emulator recorded. The banking drivers run on
 * StepPacing, so their pauses cost no real time.
 */
#pragma once

// One driver of each model (k7, mass, hid: the test's parameter) connected
// to an emulated token, with the emulator's log in one form for both cards,
// and the AES that the emulator's cipher stand-ins run.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "drivers/banking/BankingPacing.h"
#include "drivers/k7/CTokenK7.h"
#include "drivers/banking/CTokent9kZRKD.h"
#include "drivers/banking/CTokent9kZRKD_HID.h"
#include "drivers/DeviceInfo.h"
#include "support/TokenEmulator.h"

namespace allmodels {

using Bytes = std::vector<uint8_t>;

// The emulator's test key of its MAC-checked raw command.
inline const Bytes kRawTestKey = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                           0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};

// A clock that moves only when the driver pauses.
class StepPacing final : public IBankingPacing {
public:
    uint64_t NowMs() override { return now_; }
    void Pause(std::chrono::microseconds length) override
    {
        // Pauses of three seconds or more are counted apart, so a test can tell a long wait from
        // short polling.
        if (length >= std::chrono::seconds(3))
            ++longPauses_;
        // Whole milliseconds, but at least 1: 2500 microseconds add 2, and 400 add 1 instead of 0.
        // Without that floor, a loop of very short pauses would never reach its deadline.
        now_ += std::max<uint64_t>(1, length.count() / 1000);
    }
    std::atomic<uint64_t> now_{1000};
    std::atomic<uint64_t> longPauses_{0};
};

inline Bytes Pattern(size_t n, uint8_t seed)
{
    Bytes out(n);
    // The sum wraps at 256. As 7 is odd, 256 neighbouring bytes are all different, so a shifted or
    // swapped block shows up.
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(seed + i * 7);
    return out;
}

// AES over whole blocks, the emulator's stand-in cipher.
inline Bytes Aes(const Bytes &key, bool cbc, bool encrypt, const Bytes &in, Bytes iv = Bytes(16, 0))
{
    // A key of 16 bytes selects AES-128; every other length selects AES-256, which reads 32 bytes
    // from the key.
    const EVP_CIPHER *cipher = key.size() == 16 ? (cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb())
                                                : (cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb());
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // One spare block, because OpenSSL may write up to a block more than the input length in an
    // update.
    Bytes out(in.size() + 16);
    int n = 0, tail = 0;
    EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), cbc ? iv.data() : nullptr, encrypt ? 1 : 0);
    // With padding off, the output is as long as the input, and the input must be a multiple of 16
    // bytes.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n, &tail);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

class AllModelsFixture : public ::testing::TestWithParam<std::string> {
protected:
    bool Banking() const { return GetParam() != "k7"; }

    // A failed ASSERT leaves only this helper, not the calling test, which goes on unless it
    // checks for fatal failures itself.
    void PlugAndConnect(const std::string &location = "c1")
    {
        location_ = emulator_.Plug(GetParam(), location);
        ASSERT_FALSE(location_.empty());
        if (GetParam() == "k7") {
            token_ = std::make_unique<CTokenK7>(nullptr, location_, false);
        } else {
            // Held as CBankingToken until SetPacing has been called. That comes before Connect, so
            // pauses during the connection already use the stepped clock.
            std::unique_ptr<CBankingToken> banking;
            if (GetParam() == "mass")
                banking = std::make_unique<CTokent9kZRKD>(nullptr, location_, false);
            else
                banking = std::make_unique<CTokent9kZRKD_HID>(nullptr, location_, false);
            banking->SetPacing(&pacing_);
            token_ = std::move(banking);
        }
        ASSERT_EQ(token_->Connect(), CKR_OK);
        // Drops the commands that Connect sent, so the log starts with the test's own.
        ClearLog();
    }

    void Emulator(const std::vector<std::string> &args)
    {
        // The location goes in as the second word: {"option", "x", "on"} is run as option,
        // location, x, on. args must hold at least the command.
        std::vector<std::string> argv = {args[0], location_};
        argv.insert(argv.end(), args.begin() + 1, args.end());
        ASSERT_EQ(emulator_.Run(argv), 0);
    }
    void ClearLog() { ASSERT_TRUE(emulator_.ClearLog(location_)); }

    // The log as "CLA INS P1 P2 Lc=N Le=N|- SW" for either card's format.
    std::vector<std::string> Lines()
    {
        std::string out;
        // EXPECT and not ASSERT, because a function that returns a value cannot use ASSERT.
        EXPECT_EQ(emulator_.Run({"log", location_}, &out), 0);
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::vector<std::string> w;
            for (std::string word; words >> word;)
                w.push_back(word);
            // Banking lines carry one more word in front, which is dropped. Lines with too few
            // words are skipped in both formats.
            if (Banking()) {
                if (w.size() < 8)
                    continue;
                std::string le = w[6] == "Le=-0" ? "Le=-" : w[6];
                lines.push_back(w[1] + " " + w[2] + " " + w[3] + " " + w[4] + " " + w[5] + " " + le + " " + w[7]);
            } else {
                if (w.size() < 7)
                    continue;
                // The status word has a three-character prefix in this format, which is cut off to
                // match the banking form.
                lines.push_back(w[0] + " " + w[1] + " " + w[2] + " " + w[3] + " " + w[4] + " " + w[5] + " " +
                                w[6].substr(3));
            }
        }
        return lines;
    }

    // Runs one raw command; the response data in *response.
    CK_RV Raw(const Bytes &command, Bytes *response = nullptr, uint64_t mode = 0, const Bytes &key = {})
    {
        Bytes buffer(4096);
        // Capacity on the way in, response length on the way out.
        uint64_t length = buffer.size();
        const CK_RV rv = token_->SendRawApdu(command.data(), command.size(), buffer.data(), &length, mode,
                                             key.empty() ? nullptr : key.data(), key.size());
        // On a failure, *response keeps what it held before.
        if (response && rv == CKR_OK)
            *response = Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
        return rv;
    }

    void ProbeCiphers() { ASSERT_EQ(token_->ProbeOptionalMechanisms(), CKR_OK); }

    TokenEmulator emulator_;
    // Declared before token_, so it is destroyed after the driver that holds a pointer to it.
    StepPacing pacing_;
    std::string location_;
    std::unique_ptr<CTokenBase> token_;
};

inline Bytes Cat(Bytes a, const Bytes &b)
{
    // a is the function's own copy, so the caller's buffer stays unchanged and Cat(x, x) works
    // too.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace allmodels
