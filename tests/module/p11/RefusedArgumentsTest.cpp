// Bad arguments through the function lists, as an application loaded with
// dlopen passes them, against a personalised emulated token: each row's
// answer, and that the refused call changed nothing (the objects, the
// session's operations, the PIN's tries, the commands the card saw).
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TestTokenSettings.h"
#include "module/p11/OpensslEnvelope.h"
#include "store/StoreInitParams.h"
#include "support/ModuleLoader.h"
#include "support/TokenEmulator.h"

namespace {

using envelope::Bytes;
using envelope::Number;

// SetUp waits for the emulated token in this slot, and the sessions and slot calls of the tests
// use it.
constexpr CK_SLOT_ID kSlot = 1;
// A length whose low 32 bits are small: a module that narrows it reads a
// short PIN or value where the caller gave an impossible one.
constexpr CK_ULONG kWrapped = (CK_ULONG{1} << 32) + 8;

// The call is stored, not made, so that the checking loops can record the state before it runs.
// The lambdas read session_ when they are called, so they see a handle that was reopened in
// between.
struct Row {
    const char *what;
    std::function<CK_RV()> call;
    CK_RV expected;
};

// One object as the checks compare it: its handle and the values of the
// attributes a refused call could have touched.
struct ObjectView {
    CK_OBJECT_HANDLE handle;
    std::vector<Bytes> values;
    // The handle counts as well as the values: an object replaced by an equal one under another
    // handle is a change.
    bool operator==(const ObjectView &other) const { return handle == other.handle && values == other.values; }
};

// CK_ATTRIBUTE has no const pointer, hence the cast. The entry borrows the value, which must
// outlive it; when an attribute is read, the module writes through this pointer, so the buffer
// must then be writable.
CK_ATTRIBUTE Entry(CK_ATTRIBUTE_TYPE type, const void *value, CK_ULONG length)
{
    return CK_ATTRIBUTE{type, const_cast<void *>(value), length};
}

// The entry points into the vector's storage, so the vector may be neither resized nor destroyed
// while the entry is in use.
CK_ATTRIBUTE Entry(CK_ATTRIBUTE_TYPE type, const Bytes &value) { return Entry(type, value.data(), value.size()); }

// Borrows the string's characters without their length. Callers pass the length separately, which
// lets the rows below give a false one.
CK_UTF8CHAR_PTR Text(const std::string &text)
{
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(text.data()));
}

// Two sessions share the work: session_ makes the calls under test, and watch_ lists the objects.
// A search belongs to its session, so the listing does not disturb what a tested call may have
// left open in session_.
class RefusedArguments : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(module_.Loaded());
        p11_ = module_.Functions();
        aux_ = module_.Aux();
        location_ = emulator_.PlugPersonalised("3b");
        ASSERT_FALSE(location_.empty());
        ASSERT_EQ(p11_->C_Initialize(nullptr), CKR_OK);
        CK_TOKEN_INFO info{};
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The token reaches the slot some time after C_Initialize. Any answer but CKR_OK counts as
        // not yet there, and the question is repeated every 20 ms for up to 10 seconds.
        while (p11_->C_GetTokenInfo(kSlot, &info) != CKR_OK) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "the emulated token never reached slot 1";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        session_ = Open();
        watch_ = Open();
        // 1024 bits make a modulus of 128 bytes, the k from which the RSA data lengths further
        // down are counted.
        key_ = EVP_RSA_gen(1024);
        ASSERT_NE(key_, nullptr);
    }
    void TearDown() override
    {
        EVP_PKEY_free(key_);
        // The library is finalised while the emulator still runs, so that it does not lose its
        // card with sessions open.
        p11_->C_Finalize(nullptr);
        emulator_.Stop();
    }

    CK_SESSION_HANDLE Open()
    {
        CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
        // PKCS#11 demands the serial flag in each session, and the read-write flag is needed to
        // create token objects and change PINs. The check is not fatal because a function that
        // returns a value cannot use ASSERT; a failure gives back CK_INVALID_HANDLE.
        EXPECT_EQ(p11_->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
                  CKR_OK);
        return session;
    }
    CK_RV Login(CK_USER_TYPE user, const std::string &pin)
    {
        // The login is made through session_ but holds for all sessions of the application with
        // the token, so watch_ sees private objects as well.
        return p11_->C_Login(session_, user, Text(pin), pin.size());
    }

    // A token object outlives its session; a session object disappears when the session that made
    // it is closed.
    CK_OBJECT_HANDLE CreateData(const char *label, bool token)
    {
        CK_OBJECT_CLASS dataClass = CKO_DATA;
        CK_BBOOL onToken = token ? CK_TRUE : CK_FALSE;
        // The label is stored without its terminating zero, as strlen does not count it.
        CK_ATTRIBUTE data[] = {Entry(CKA_CLASS, &dataClass, sizeof dataClass), Entry(CKA_TOKEN, &onToken, 1),
                               Entry(CKA_LABEL, label, std::strlen(label))};
        CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
        EXPECT_EQ(p11_->C_CreateObject(session_, data, 3, &handle), CKR_OK) << label;
        return handle;
    }

    // The OpenSSL key as a key pair of the module; the private key's handle
    // in *privateKey, the public key's returned.
    CK_OBJECT_HANDLE CreateRsaPair(bool token, CK_OBJECT_HANDLE *privateKey)
    {
        CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY, privateClass = CKO_PRIVATE_KEY;
        CK_KEY_TYPE type = CKK_RSA;
        CK_BBOOL onToken = token ? CK_TRUE : CK_FALSE;
        // Each number is in its own vector, which has to live until both C_CreateObject calls are
        // done, since the entries point into them. The bytes are big-endian without leading zeros:
        // an exponent of 65537 becomes 01 00 01.
        const Bytes n = Number(key_, OSSL_PKEY_PARAM_RSA_N), e = Number(key_, OSSL_PKEY_PARAM_RSA_E),
                    d = Number(key_, OSSL_PKEY_PARAM_RSA_D), p = Number(key_, OSSL_PKEY_PARAM_RSA_FACTOR1),
                    q = Number(key_, OSSL_PKEY_PARAM_RSA_FACTOR2), dp = Number(key_, OSSL_PKEY_PARAM_RSA_EXPONENT1),
                    dq = Number(key_, OSSL_PKEY_PARAM_RSA_EXPONENT2),
                    qp = Number(key_, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
        // Both halves of a pair carry the same ID. The second byte is the token flag, giving 52 00
        // for a session pair and 52 01 for a token pair, so two pairs made from the one OpenSSL
        // key stay distinct.
        const Bytes id = {0x52, static_cast<uint8_t>(token)};
        CK_ATTRIBUTE prv[] = {Entry(CKA_CLASS, &privateClass, sizeof privateClass),
                              Entry(CKA_KEY_TYPE, &type, sizeof type),
                              Entry(CKA_TOKEN, &onToken, 1),
                              Entry(CKA_MODULUS, n),
                              Entry(CKA_PUBLIC_EXPONENT, e),
                              Entry(CKA_PRIVATE_EXPONENT, d),
                              Entry(CKA_PRIME_1, p),
                              Entry(CKA_PRIME_2, q),
                              Entry(CKA_EXPONENT_1, dp),
                              Entry(CKA_EXPONENT_2, dq),
                              Entry(CKA_COEFFICIENT, qp),
                              Entry(CKA_ID, id)};
        CK_ATTRIBUTE pub[] = {Entry(CKA_CLASS, &publicClass, sizeof publicClass), Entry(CKA_KEY_TYPE, &type, sizeof type),
                              Entry(CKA_TOKEN, &onToken, 1), Entry(CKA_MODULUS, n), Entry(CKA_PUBLIC_EXPONENT, e),
                              Entry(CKA_ID, id)};
        CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;
        // The private half first: the public half joins its key file.
        EXPECT_EQ(p11_->C_CreateObject(session_, prv, std::size(prv), privateKey), CKR_OK);
        EXPECT_EQ(p11_->C_CreateObject(session_, pub, std::size(pub), &publicKey), CKR_OK);
        return publicKey;
    }

    // Every object the watching session finds, in the order found.
    std::vector<ObjectView> Objects()
    {
        static const CK_ATTRIBUTE_TYPE kCompared[] = {CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE, CKA_LABEL};
        std::vector<ObjectView> objects;
        // An empty template matches all objects the session may see, so objects that a refused
        // call created show up as well as those it changed.
        EXPECT_EQ(p11_->C_FindObjectsInit(watch_, nullptr, 0), CKR_OK);
        CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
        CK_ULONG count = 0;
        // Handles are fetched one at a time, and a count of 0 marks the end of the search.
        while (p11_->C_FindObjects(watch_, &handle, 1, &count) == CKR_OK && count == 1) {
            ObjectView view{handle, {}};
            for (CK_ATTRIBUTE_TYPE type : kCompared) {
                Bytes value(64);
                CK_ATTRIBUTE read = Entry(type, value.data(), value.size());
                // An attribute that the object lacks, or that does not fit 64 bytes, gives an
                // error and may leave the length at its all-ones mark. Zero is put in its place,
                // as resize would otherwise be asked for an impossible size; the attribute is then
                // compared as empty.
                if (p11_->C_GetAttributeValue(watch_, handle, &read, 1) != CKR_OK)
                    read.ulValueLen = 0;
                value.resize(read.ulValueLen);
                view.values.push_back(value);
            }
            objects.push_back(view);
        }
        // A session holds one search at a time, so this one must be ended before the next listing
        // can start.
        EXPECT_EQ(p11_->C_FindObjectsFinal(watch_), CKR_OK);
        return objects;
    }

    CK_STATE State()
    {
        CK_SESSION_INFO info{};
        EXPECT_EQ(p11_->C_GetSessionInfo(session_, &info), CKR_OK);
        // The state tells a public session from one of the user or the security officer, so a
        // refused call that began or ended a login changes it.
        return info.state;
    }

    CK_ULONG UserTries()
    {
        CK_ULONG tries = 0;
        // Asks for the user PIN's counter whoever is logged in, through the auxiliary list.
        EXPECT_EQ(aux_->E_GetPinRetryCount(session_, CKU_USER, &tries), CKR_OK);
        return tries;
    }

    // PIN verifications and changes the card received since the log was
    // last cleared.
    size_t PinCommands() { return emulator_.LogOf(location_, "20").size() + emulator_.LogOf(location_, "24").size(); }

    // Each row refused with its answer, reaching no card PIN command and
    // leaving the objects, the login and the user PIN's tries as they were.
    // Rows for calls that need the slot without sessions run with none open.
    void ExpectPinRowsRefused(const std::vector<Row> &rows, bool withoutSessions = false)
    {
        for (const Row &row : rows) {
            SCOPED_TRACE(row.what);
            // The snapshots come before the log is cleared, so whatever they send to the card is
            // not counted against the row.
            const std::vector<ObjectView> objects = Objects();
            const CK_STATE state = State();
            const CK_ULONG tries = UserTries();
            if (withoutSessions) {
                // Closing the last session also ends a login, so rows of this kind must start
                // logged out; otherwise the comparison of the state would fail.
                ASSERT_EQ(p11_->C_CloseAllSessions(kSlot), CKR_OK);
            }
            ASSERT_TRUE(emulator_.ClearLog(location_));
            EXPECT_EQ(row.call(), row.expected) << row.what;
            // Read straight after the call, before sessions are reopened and the tries are asked
            // for again.
            EXPECT_EQ(PinCommands(), 0u) << row.what;
            if (withoutSessions) {
                // The checks below need sessions, and the old handles are gone. The new ones go
                // into the same members, where the later rows find them.
                session_ = Open();
                watch_ = Open();
            }
            EXPECT_EQ(State(), state) << row.what;
            EXPECT_EQ(UserTries(), tries) << row.what;
            // In the mode without sessions this also requires that token objects keep their
            // handles after all sessions were closed.
            EXPECT_TRUE(Objects() == objects) << row.what;
        }
    }

    // Each row refused with its answer, leaving the objects as they were
    // and no search open in the session.
    void ExpectTemplateRowsRefused(const std::vector<Row> &rows)
    {
        for (const Row &row : rows) {
            SCOPED_TRACE(row.what);
            const std::vector<ObjectView> objects = Objects();
            EXPECT_EQ(row.call(), row.expected) << row.what;
            CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
            CK_ULONG count = 0;
            // This answer means that no search is active. A refused C_FindObjectsInit that had
            // left one open would give CKR_OK here.
            EXPECT_EQ(p11_->C_FindObjects(session_, &found, 1, &count), CKR_OPERATION_NOT_INITIALIZED) << row.what;
            EXPECT_TRUE(Objects() == objects) << row.what;
        }
    }

    // Declared before the module, so it is destroyed after it: members go in reverse order.
    TokenEmulator emulator_;
    ModuleLoader module_;
    // Both lists are borrowed from module_ and usable only as long as it keeps the module loaded.
    CK_FUNCTION_LIST *p11_ = nullptr;
    AUX_FUNC_LIST *aux_ = nullptr;
    // What plugging the token in returned; the emulator's log calls take it to tell which token is
    // meant.
    std::string location_;
    CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
    CK_SESSION_HANDLE watch_ = CK_INVALID_HANDLE;
    EVP_PKEY *key_ = nullptr;
};

} // namespace

// PINs of a length no token PIN has, and user types no PIN has, in every
// call that takes one; a length above 2^32 whose low bits name the real PIN
// must not reach the card as that PIN.
TEST_F(RefusedArguments, PinsOfImpossibleLengthsAndUnknownUserTypes)
{
    ASSERT_EQ(Login(CKU_USER, VARNEX_TEST_USER_PIN), CKR_OK);
    // Token objects only: the rows without sessions would end session ones.
    CreateData("kept on the token", true);
    // With objects on the token, a refused initialisation or erasure that went through after all
    // would show in the listing.
    CreateData("kept on the token too", true);
    ASSERT_EQ(p11_->C_Logout(session_), CKR_OK);

    // The real PINs, in buffers of exactly their length.
    const std::string so = VARNEX_TEST_SO_PIN, user = VARNEX_TEST_USER_PIN;
    // Rows use 17 characters as too long and 3 as too short, beside the lengths no buffer could
    // have.
    const std::string seventeen(17, '1');
    CK_UTF8CHAR label[32];
    // A token label is 32 characters filled with blanks and has no terminating zero.
    std::memset(label, ' ', sizeof label);
    // The two blocks made here agree in all but their PINs, so the refusal can be traced to the
    // one PIN of a wrong length.
    auto block = [](const char *soPin, const char *userPin) {
        StoreInitParams params{};
        params.Version[0] = params.Version[1] = 0x01;
        params.Label = "Refused";
        params.SoPin = soPin;
        params.UserPin = userPin;
        params.SoPinTries = params.UserPinTries = 6;
        params.RsaKeyFileCount = 2;
        params.Sm2KeyFileCount = 1;
        params.PublicZoneSize = params.PrivateZoneSize = 8192;
        return params;
    };
    StoreInitParams shortSo = block("123", VARNEX_TEST_USER_PIN);
    StoreInitParams longUser = block(VARNEX_TEST_SO_PIN, seventeen.c_str());
    // A value no row expects: it must still be there after the row that asks with user type 9.
    CK_ULONG tries = 77;

    // These rows run with no session open, because C_InitToken refuses a slot with open sessions
    // and that answer would hide the one about the length. kWrapped cut to 32 bits is 8, so a
    // narrowing module would see an ordinary length.
    ExpectPinRowsRefused(
        {
            {"SO PIN of all ones at C_InitToken",
             [&] { return p11_->C_InitToken(kSlot, Text(so), ULONG_MAX, label); }, CKR_PIN_LEN_RANGE},
            {"SO PIN 2^32 + 8 long at C_InitToken",
             [&] { return p11_->C_InitToken(kSlot, Text(so), kWrapped, label); }, CKR_PIN_LEN_RANGE},
            {"SO PIN of 3 at C_InitToken", [&] { return p11_->C_InitToken(kSlot, Text(so), 3, label); },
             CKR_PIN_LEN_RANGE},
            {"SO PIN of 3 at E_ReinitTokenStore", [&] { return aux_->E_ReinitTokenStore(kSlot, &shortSo); },
             CKR_PIN_LEN_RANGE},
            {"user PIN of 17 at E_ReinitTokenStore", [&] { return aux_->E_ReinitTokenStore(kSlot, &longUser); },
             CKR_PIN_LEN_RANGE},
        },
        true);
    // Sessions are open and nobody is logged in. kWrapped - 2 is 2^32 + 6, or 6 after narrowing.
    // In the row with the bad new PIN the old one is right, so a module that verified it before
    // checking the new length would show a PIN command in the log.
    ExpectPinRowsRefused({
        {"user PIN of all ones at C_Login", [&] { return p11_->C_Login(session_, CKU_USER, Text(user), ULONG_MAX); },
         CKR_PIN_LEN_RANGE},
        {"SO PIN 2^32 + 8 long at C_Login", [&] { return p11_->C_Login(session_, CKU_SO, Text(so), kWrapped); },
         CKR_PIN_LEN_RANGE},
        {"old PIN of all ones at C_SetPIN",
         [&] { return p11_->C_SetPIN(session_, Text(user), ULONG_MAX, Text(user), user.size()); }, CKR_PIN_LEN_RANGE},
        {"new PIN 2^32 + 6 long at C_SetPIN",
         [&] { return p11_->C_SetPIN(session_, Text(user), user.size(), Text(user), kWrapped - 2); },
         CKR_PIN_LEN_RANGE},
        {"credential of all ones at E_EraseToken", [&] { return aux_->E_EraseToken(kSlot, Text(user), ULONG_MAX); },
         CKR_PIN_LEN_RANGE},
        {"user type 9 at E_GetPinRetryCount", [&] { return aux_->E_GetPinRetryCount(session_, 9, &tries); },
         CKR_USER_TYPE_INVALID},
    });
    EXPECT_EQ(tries, 77u) << "a refused retry count wrote its answer";

    // The security officer's calls.
    ASSERT_EQ(Login(CKU_SO, VARNEX_TEST_SO_PIN), CKR_OK);
    // C_InitPIN is open to the security officer alone, so without this login the answer would be
    // about the login and not the length. C_SetPIN changes the PIN of whoever is logged in, here
    // the officer's.
    ExpectPinRowsRefused({
        {"user PIN of all ones at C_InitPIN", [&] { return p11_->C_InitPIN(session_, Text(user), ULONG_MAX); },
         CKR_PIN_LEN_RANGE},
        {"user PIN 2^32 + 6 long at C_InitPIN", [&] { return p11_->C_InitPIN(session_, Text(user), kWrapped - 2); },
         CKR_PIN_LEN_RANGE},
        {"new SO PIN of 17 at C_SetPIN",
         [&] { return p11_->C_SetPIN(session_, Text(so), so.size(), Text(seventeen), seventeen.size()); },
         CKR_PIN_LEN_RANGE},
    });
}

// Templates of every entry point that takes one, with values that cannot
// be what their lengths say: none is created, changed or searched for.
TEST_F(RefusedArguments, TemplatesOfImpossibleShapes)
{
    ASSERT_EQ(Login(CKU_USER, VARNEX_TEST_USER_PIN), CKR_OK);
    // The target of the change rows. Its label and modifiable flag are among the compared
    // attributes, so a change that got through would be seen.
    const CK_OBJECT_HANDLE data = CreateData("target", true);
    CK_OBJECT_HANDLE unwrapping = CK_INVALID_HANDLE;
    CreateRsaPair(false, &unwrapping);

    // The buffer really has 100 bytes and starts with a valid flag, so the length in the entry is
    // the one thing wrong.
    CK_BBOOL yes[100] = {CK_TRUE};
    // Full-size numbers from which the rows take 3 or 4 bytes, fewer than a CK_ULONG has.
    CK_ULONG number[2] = {CKO_DATA, 0};
    const char label[] = "label";
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    const CK_ATTRIBUTE klass = Entry(CKA_CLASS, &dataClass, sizeof dataClass);
    // Wrong one level down: the outer entry has a fitting length, and the 2-byte flag is found
    // only by looking into the template it holds.
    CK_ATTRIBUTE nestedBad[] = {Entry(CKA_SENSITIVE, yes, 2)};
    CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
    CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
    const Bytes secret(16, 0x5A);
    CK_MECHANISM des3{CKM_DES3_KEY_GEN, nullptr, 0};
    CK_MECHANISM rsaGen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
    // As long as the 1024-bit modulus, so its length raises no objection. The bytes are no real
    // wrapped key, and the expected answers are about the template, so it must be checked before
    // the outcome of the decryption is reported.
    const Bytes wrapped(128, 0x11);
    CK_ULONG bits = 1024;
    CK_OBJECT_HANDLE made = CK_INVALID_HANDLE, madeToo = CK_INVALID_HANDLE;

    // A good template with the entry under test in it (in place of the
    // class when it is the class); a search's good entries follow it.
    auto withEntry = [&](CK_ATTRIBUTE bad) {
        // For a bad CKA_TOKEN the result is class, token, label; for a bad CKA_CLASS it is the bad
        // class and the label, so that no type appears twice.
        std::vector<CK_ATTRIBUTE> entries = {bad.type == CKA_CLASS ? bad : klass};
        if (bad.type != CKA_CLASS)
            entries.push_back(bad);
        entries.push_back(Entry(CKA_LABEL, label, 5));
        return entries;
    };
    auto create = [&](CK_ATTRIBUTE bad) {
        // Kept in a local variable because the call receives a pointer into the vector.
        std::vector<CK_ATTRIBUTE> entries = withEntry(bad);
        return p11_->C_CreateObject(session_, entries.data(), entries.size(), &made);
    };
    auto find = [&](CK_ATTRIBUTE bad) {
        std::vector<CK_ATTRIBUTE> entries = withEntry(bad);
        return p11_->C_FindObjectsInit(session_, entries.data(), entries.size());
    };
    auto set = [&](CK_ATTRIBUTE bad) { return p11_->C_SetAttributeValue(session_, data, &bad, 1); };
    auto generate = [&](CK_ATTRIBUTE bad) { return p11_->C_GenerateKey(session_, &des3, &bad, 1, &made); };
    // Takes an entry for each half, so a row can spoil one and leave the other good.
    auto pair = [&](CK_ATTRIBUTE publicEntry, CK_ATTRIBUTE privateEntry) {
        return p11_->C_GenerateKeyPair(session_, &rsaGen, &publicEntry, 1, &privateEntry, 1, &made, &madeToo);
    };
    auto unwrap = [&](CK_ATTRIBUTE bad) {
        // The class and key type are good and come first; the entry under test is the third.
        CK_ATTRIBUTE entries[] = {Entry(CKA_CLASS, &secretClass, sizeof secretClass),
                                  Entry(CKA_KEY_TYPE, &generic, sizeof generic), bad};
        return p11_->C_UnwrapKey(session_, &rsa, unwrapping, const_cast<uint8_t *>(wrapped.data()), wrapped.size(),
                                 entries, 3, &made);
    };
    // The good halves for the key pair rows.
    const CK_ATTRIBUTE fine = Entry(CKA_LABEL, label, 5);
    const CK_ATTRIBUTE goodBits = Entry(CKA_MODULUS_BITS, &bits, sizeof bits);

    // The answers follow one pattern: a null pointer with a length above zero is
    // CKR_ARGUMENTS_BAD, while a value whose length does not suit its type, or is impossible, is
    // CKR_ATTRIBUTE_VALUE_INVALID.
    ExpectTemplateRowsRefused({
        {"create: token flag of 100 bytes", [&] { return create(Entry(CKA_TOKEN, yes, 100)); },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"create: private flag of 100 bytes", [&] { return create(Entry(CKA_PRIVATE, yes, 100)); },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"create: class of 4 bytes", [&] { return create(Entry(CKA_CLASS, number, 4)); },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"create: value without bytes", [&] { return create(Entry(CKA_VALUE, nullptr, 5)); }, CKR_ARGUMENTS_BAD},
        {"create: value 2^32 + 8 long", [&] { return create(Entry(CKA_VALUE, secret.data(), kWrapped)); },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"create: a key whose wrap template holds a flag of 2 bytes",
         [&] {
             CK_ATTRIBUTE entries[] = {Entry(CKA_CLASS, &secretClass, sizeof secretClass),
                                       Entry(CKA_KEY_TYPE, &generic, sizeof generic), Entry(CKA_VALUE, secret),
                                       Entry(CKA_WRAP_TEMPLATE, nestedBad, sizeof nestedBad)};
             return p11_->C_CreateObject(session_, entries, 4, &made);
         },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"create: a key whose unwrap template holds itself",
         [&] {
             CK_ATTRIBUTE itself[1] = {};
             // The single entry points back at the array it is in. A check that followed nested
             // templates without a limit would not come to an end.
             itself[0] = Entry(CKA_UNWRAP_TEMPLATE, itself, sizeof itself);
             CK_ATTRIBUTE entries[] = {Entry(CKA_CLASS, &secretClass, sizeof secretClass),
                                       Entry(CKA_KEY_TYPE, &generic, sizeof generic), Entry(CKA_VALUE, secret),
                                       Entry(CKA_UNWRAP_TEMPLATE, itself, sizeof itself)};
             return p11_->C_CreateObject(session_, entries, 4, &made);
         },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"search: value without bytes", [&] { return find(Entry(CKA_VALUE, nullptr, 5)); }, CKR_ARGUMENTS_BAD},
        {"search: label of all ones", [&] { return find(Entry(CKA_LABEL, label, ULONG_MAX)); },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"search: token flag of 100 bytes", [&] { return find(Entry(CKA_TOKEN, yes, 100)); },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"search: class of 4 bytes", [&] { return find(Entry(CKA_CLASS, number, 4)); }, CKR_ATTRIBUTE_VALUE_INVALID},
        {"search: null template with entries", [&] { return p11_->C_FindObjectsInit(session_, nullptr, 2); },
         CKR_ARGUMENTS_BAD},
        {"change: modifiable of 0 bytes", [&] { return set(Entry(CKA_MODIFIABLE, yes, 0)); },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"change: label without bytes", [&] { return set(Entry(CKA_LABEL, nullptr, 3)); }, CKR_ARGUMENTS_BAD},
        {"change: label 2^32 + 8 long", [&] { return set(Entry(CKA_LABEL, label, kWrapped)); },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"generate: token flag of 2 bytes", [&] { return generate(Entry(CKA_TOKEN, yes, 2)); },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"generate: value length of 3 bytes", [&] { return generate(Entry(CKA_VALUE_LEN, number, 3)); },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"pair: public modulus bits of 4 bytes",
         [&] { return pair(Entry(CKA_MODULUS_BITS, &bits, 4), fine); }, CKR_ATTRIBUTE_VALUE_INVALID},
        {"pair: private sign flag of 4 bytes", [&] { return pair(goodBits, Entry(CKA_SIGN, yes, 4)); },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"unwrap: sensitive flag of 2 bytes", [&] { return unwrap(Entry(CKA_SENSITIVE, yes, 2)); },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"unwrap: label without bytes", [&] { return unwrap(Entry(CKA_LABEL, nullptr, 4)); }, CKR_ARGUMENTS_BAD},
    });
}

// A type asked for twice: with one value it is asked for once, with two no
// object can have both.
TEST_F(RefusedArguments, SearchWithARepeatedType)
{
    CreateData("twice", false);
    CreateData("other", false);
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    const char twice[] = "twice", other[] = "other";
    // Searches for the first label, the class and the second label together. An object has to
    // satisfy each entry, the repeated type included.
    auto count = [&](const char *second) {
        CK_ATTRIBUTE entries[] = {Entry(CKA_LABEL, twice, 5), Entry(CKA_CLASS, &dataClass, sizeof dataClass),
                                  Entry(CKA_LABEL, second, 5)};
        EXPECT_EQ(p11_->C_FindObjectsInit(session_, entries, 3), CKR_OK);
        // Room for four handles, so that more matches than expected would show in the count.
        CK_OBJECT_HANDLE found[4];
        CK_ULONG n = 0;
        EXPECT_EQ(p11_->C_FindObjects(session_, found, 4, &n), CKR_OK);
        EXPECT_EQ(p11_->C_FindObjectsFinal(session_), CKR_OK);
        return n;
    };
    EXPECT_EQ(count(twice), 1u);
    // Each label has an object of its own, so 0 shows that both entries were applied and neither
    // replaced the other.
    EXPECT_EQ(count(other), 0u);
}

// RSA data the mechanism's padding cannot take, on a session key and on a
// token key (k = 128): refused at the call, and the operation is over.
TEST_F(RefusedArguments, RsaDataThePaddingCannotTake)
{
    ASSERT_EQ(Login(CKU_USER, VARNEX_TEST_USER_PIN), CKR_OK);
    CK_OBJECT_HANDLE sessionPrivate = CK_INVALID_HANDLE, tokenPrivate = CK_INVALID_HANDLE;
    const CK_OBJECT_HANDLE sessionPublic = CreateRsaPair(false, &sessionPrivate);
    CreateRsaPair(true, &tokenPrivate);
    // The data is longer than the largest length used, 129, so a row changes the length and not
    // the buffer. The output has room for more than the 128 bytes of a result.
    Bytes data(200, 0x42), out(256), zeros(128, 0);
    using Init = CK_RV (*)(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
    using Call = std::function<CK_RV(CK_SESSION_HANDLE, CK_ULONG length)>;
    // Init and call in a session of the row's own, so that what a row
    // leaves active meets no other; then the call again: the same answer
    // while the operation stays as it was, none once it is over.
    auto run = [&](Init init, const Call &call, CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, CK_ULONG length,
                   CK_RV again) {
        // A new session shares the login, so the private keys can be used in it.
        const CK_SESSION_HANDLE session = Open();
        CK_MECHANISM mechanism{type, nullptr, 0};
        EXPECT_EQ(init(session, &mechanism, key), CKR_OK);
        const CK_RV rv = call(session, length);
        // The rows below all pass "over" here: a one-part call ends its operation when it succeeds
        // and also when it refuses the length.
        EXPECT_EQ(call(session, length), again);
        EXPECT_EQ(p11_->C_CloseSession(session), CKR_OK);
        return rv;
    };
    // The one-part calls that give their result in a buffer.
    auto into = [&](CK_RV (*function)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)) {
        // The function pointer is captured by value because the parameter is gone once the outer
        // lambda returns. The buffers belong to the test and are captured by reference.
        return [&, function](CK_SESSION_HANDLE session, CK_ULONG length) {
            // Set anew for each call, since the module writes the result's length into it.
            CK_ULONG outLength = out.size();
            return function(session, data.data(), length, out.data(), &outLength);
        };
    };
    const Call sign = into(p11_->C_Sign), recover = into(p11_->C_SignRecover), encrypt = into(p11_->C_Encrypt),
               decrypt = into(p11_->C_Decrypt);
    // Against a signature of the modulus length that is no signature.
    const Call verify = [&](CK_SESSION_HANDLE session, CK_ULONG length) {
        // C_Verify takes the signature as input and its length by value, so it does not fit the
        // helper above.
        return p11_->C_Verify(session, data.data(), length, zeros.data(), zeros.size());
    };
    const Init signInit = p11_->C_SignInit, recoverInit = p11_->C_SignRecoverInit, verifyInit = p11_->C_VerifyInit,
               encryptInit = p11_->C_EncryptInit, decryptInit = p11_->C_DecryptInit;
    const CK_RV over = CKR_OPERATION_NOT_INITIALIZED, refused = CKR_DATA_LEN_RANGE;

    // PKCS#1 v1.5 padding takes at least 11 bytes, so with k = 128 a length of 117 passes and 118
    // is refused. Raw RSA has room for 128, so 129 is refused; raw encryption and PKCS#1
    // decryption are also refused for a partial block of 100. In the verification rows the length
    // must be judged first, as the zeros would otherwise give an answer about the signature.
    const std::vector<Row> rows = {
        {"PKCS#1 signature of k - 11 bytes, session key",
         [&] { return run(signInit, sign, CKM_RSA_PKCS, sessionPrivate, 117, over); }, CKR_OK},
        {"PKCS#1 signature of k - 10 bytes, session key",
         [&] { return run(signInit, sign, CKM_RSA_PKCS, sessionPrivate, 118, over); }, refused},
        {"PKCS#1 signature of k - 3 bytes, session key",
         [&] { return run(signInit, sign, CKM_RSA_PKCS, sessionPrivate, 125, over); }, refused},
        {"PKCS#1 signature of k - 11 bytes, token key",
         [&] { return run(signInit, sign, CKM_RSA_PKCS, tokenPrivate, 117, over); }, CKR_OK},
        {"PKCS#1 signature of k - 10 bytes, token key",
         [&] { return run(signInit, sign, CKM_RSA_PKCS, tokenPrivate, 118, over); }, refused},
        {"PKCS#1 signature with recovery of k - 10 bytes",
         [&] { return run(recoverInit, recover, CKM_RSA_PKCS, sessionPrivate, 118, over); }, refused},
        {"raw signature of k + 1 bytes",
         [&] { return run(signInit, sign, CKM_RSA_X_509, sessionPrivate, 129, over); }, refused},
        {"PKCS#1 verification of k - 10 bytes",
         [&] { return run(verifyInit, verify, CKM_RSA_PKCS, sessionPublic, 118, over); }, refused},
        {"raw verification of k + 1 bytes",
         [&] { return run(verifyInit, verify, CKM_RSA_X_509, sessionPublic, 129, over); }, refused},
        {"raw encryption of part of a block",
         [&] { return run(encryptInit, encrypt, CKM_RSA_X_509, sessionPublic, 100, over); }, refused},
        {"PKCS#1 decryption of part of a block",
         [&] { return run(decryptInit, decrypt, CKM_RSA_PKCS, sessionPrivate, 100, over); }, refused},
    };
    // A loop of its own, because some of these rows are meant to succeed. The listing must be
    // unchanged for those too, since signing creates no object.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::vector<ObjectView> objects = Objects();
        EXPECT_EQ(row.call(), row.expected) << row.what;
        EXPECT_TRUE(Objects() == objects) << row.what;
    }
}

// Values whose types carry the array bit but hold no attribute template
// (the allowed mechanisms, vendor attributes): kept and matched as the
// caller's bytes, never read as entries with pointers in them.
TEST_F(RefusedArguments, ArrayValuesThatAreNoTemplates)
{
    ASSERT_EQ(Login(CKU_USER, VARNEX_TEST_USER_PIN), CKR_OK);
    // Read as an entry, these three numbers are a type, a pointer and a length.
    CK_MECHANISM_TYPE allowed[] = {CKM_SHA256_RSA_PKCS, CKM_SHA1_RSA_PKCS, CKM_RSA_PKCS_OAEP};
    CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
    CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
    // A session object, so nothing stays on the token after the test.
    CK_BBOOL no = CK_FALSE;
    const Bytes secret(16, 0x5A);
    CK_ATTRIBUTE key[] = {Entry(CKA_CLASS, &secretClass, sizeof secretClass),
                          Entry(CKA_KEY_TYPE, &generic, sizeof generic), Entry(CKA_TOKEN, &no, 1),
                          Entry(CKA_VALUE, secret), Entry(CKA_ALLOWED_MECHANISMS, allowed, sizeof allowed)};
    CK_OBJECT_HANDLE made = CK_INVALID_HANDLE;
    ASSERT_EQ(p11_->C_CreateObject(session_, key, std::size(key), &made), CKR_OK);
    // One element larger than the stored value, so that the length written back, 3 numbers,
    // differs from the length passed in.
    CK_MECHANISM_TYPE readBack[4] = {};
    CK_ATTRIBUTE read = Entry(CKA_ALLOWED_MECHANISMS, readBack, sizeof readBack);
    ASSERT_EQ(p11_->C_GetAttributeValue(session_, made, &read, 1), CKR_OK);
    ASSERT_EQ(read.ulValueLen, sizeof allowed);
    EXPECT_EQ(std::memcmp(readBack, allowed, sizeof allowed), 0);

    // An attribute type in the vendor's range with the array bit set, which the key created above
    // was not given.
    const CK_ATTRIBUTE_TYPE vendorArray = CKA_VENDOR_DEFINED | CKF_ARRAY_ATTRIBUTE | 0x58;
    // Five bytes, fewer than a single CK_ATTRIBUTE takes, so reading the value as an entry would
    // run past its end.
    const char email[] = "a@b.c";
    auto found = [&](std::vector<CK_ATTRIBUTE> entries, CK_ULONG expected) {
        EXPECT_EQ(p11_->C_FindObjectsInit(session_, entries.data(), entries.size()), CKR_OK);
        CK_OBJECT_HANDLE handles[4];
        // Starts at a count that no search here expects, so a module that leaves it unwritten
        // fails.
        CK_ULONG n = 9;
        EXPECT_EQ(p11_->C_FindObjects(session_, handles, 4, &n), CKR_OK);
        EXPECT_EQ(p11_->C_FindObjectsFinal(session_), CKR_OK);
        EXPECT_EQ(n, expected);
    };
    found({Entry(CKA_ALLOWED_MECHANISMS, allowed, sizeof allowed)}, 1);
    // The first two of the three stored mechanisms: a value matches as a whole, and a common
    // beginning is not enough.
    found({Entry(CKA_ALLOWED_MECHANISMS, allowed, 2 * sizeof allowed[0])}, 0);
    // The class entry fits the key, so it is the vendor entry that rules it out. The search itself
    // must be accepted and simply find nothing.
    found({Entry(CKA_CLASS, &secretClass, sizeof secretClass), Entry(vendorArray, email, 5)}, 0);
}
