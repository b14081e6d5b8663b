// A key serves only what its usage flags allow: through dlopen, over a
// personalised emulated first-model token, with session and token keys,
// secret, RSA and SM2. Each row's key with the flag false is refused at the
// start of the operation, and leaves nothing behind; the same key with the
// flag true does the operation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ModuleLoader.h"
#include "support/TokenEmulator.h"
#include "support/WaitForToken.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The kind decides in Make whether a secret value is created or a pair generated, and whether
// CKA_TOKEN is set.
enum class Kind { AesSession, AesToken, GenericSession, RsaSession, RsaToken, Sm2Token };
enum class Op { Encrypt, Decrypt, Sign, Verify, SignRecover, VerifyRecover, Wrap, Unwrap };

// The flag must be the one that permits the operation. For a secret key it must also be in Make's
// template, which has CKA_ENCRYPT and CKA_DECRYPT: another usage flag would match no entry and the
// key would be made without the refusal the row is about.
struct Row {
    const char *name;
    Kind kind;
    CK_ATTRIBUTE_TYPE flag;
    Op op;
};

// The half of a pair that carries the flag.
bool OnPrivateKey(CK_ATTRIBUTE_TYPE flag)
{
    // A flag not listed here goes to the public template: CKA_UNWRAP lands on the private key,
    // CKA_WRAP on the public one.
    return flag == CKA_DECRYPT || flag == CKA_SIGN || flag == CKA_SIGN_RECOVER || flag == CKA_UNWRAP;
}

// Zero means that there is no such key. A secret key fills the first handle alone, a pair the
// other two, and KeyOf and Run tell the two cases apart by whether the first is zero.
struct Keys {
    CK_OBJECT_HANDLE secret = 0, publicKey = 0, privateKey = 0;
};

// The operations run in one logged-in session per test. That is deliberate ground for the row
// test: a session holds one active operation of a kind, so one left over by a refused start would
// get in the way of the next.
class KeyUsage : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(module_.Loaded());
        p11_ = module_.Functions();
        // The row test reads this token's log under 00000041, so the two strings have to change
        // together.
        ASSERT_FALSE(emulator_.PlugPersonalised("41").empty());
        ASSERT_EQ(p11_->C_Initialize(nullptr), CKR_OK);
        CK_SLOT_ID slot = 0;
        ASSERT_EQ(WaitForToken(p11_, &slot), CKR_OK);
        ASSERT_EQ(p11_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_), CKR_OK);
        // A copy, because C_Login takes a pointer to non-const characters. Its size leaves out the
        // terminating zero.
        std::string pin = VARNEX_TEST_USER_PIN;
        ASSERT_EQ(p11_->C_Login(session_, CKU_USER, reinterpret_cast<CK_UTF8CHAR *>(pin.data()), pin.size()),
                  CKR_OK);
    }
    void TearDown() override
    {
        p11_->C_Finalize(nullptr);
        emulator_.Stop();
    }

    // The row's key with its flag as given; every other flag true.
    Keys Make(const Row &row, bool allowed)
    {
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE, flag = allowed ? CK_TRUE : CK_FALSE;
        CK_BBOOL token = row.kind == Kind::AesToken || row.kind == Kind::RsaToken || row.kind == Kind::Sm2Token;
        Keys keys;
        if (row.kind == Kind::AesSession || row.kind == Kind::AesToken || row.kind == Kind::GenericSession) {
            CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
            const bool generic = row.kind == Kind::GenericSession;
            CK_KEY_TYPE type = generic ? CKK_GENERIC_SECRET : CKK_AES;
            // A generic value that raw RSA wraps: one block below the modulus.
            Bytes value(generic ? 128 : 16, 0x5A);
            // A 1024-bit modulus has 128 bytes and starts with 0x80 or more, so the 128 bytes 00
            // 5A 5A and so on are the smaller number, as raw RSA needs. For the 16-byte AES key
            // the zero makes no difference.
            value[0] = 0;
            std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &cls, sizeof cls},       {CKA_KEY_TYPE, &type, sizeof type},
                                           {CKA_TOKEN, &token, 1},              {CKA_VALUE, value.data(), value.size()},
                                           {CKA_EXTRACTABLE, &yes, 1},          {CKA_SENSITIVE, &no, 1},
                                           {CKA_ENCRYPT, &yes, 1},              {CKA_DECRYPT, &yes, 1}};
            // The entry's pointer is changed and not the value behind it, because the entries
            // share the variable yes: writing to that would turn the other flags false too.
            for (CK_ATTRIBUTE &entry : t)
                if (entry.type == row.flag)
                    entry.pValue = &flag;
            // Not an ASSERT, which cannot be used in a function that returns a value. After a
            // failure the handle may still be 0, and the operations that follow then fail as well.
            EXPECT_EQ(p11_->C_CreateObject(session_, t.data(), t.size(), &keys.secret), CKR_OK);
            return keys;
        }
        CK_ULONG bits = 1024;
        CK_MECHANISM generate{row.kind == Kind::Sm2Token ? CKM_SM2_KEY_PAIR_GEN : CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr,
                              0};
        CK_BYTE exponent[] = {0x01, 0x00, 0x01};
        // The SM2 pair is asked for with this same template, so the module has to accept the RSA
        // attributes there too.
        std::vector<CK_ATTRIBUTE> pub = {{CKA_TOKEN, &token, 1},
                                         {CKA_MODULUS_BITS, &bits, sizeof bits},
                                         {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
        // The templates name no usage flag but the row's; the others are left to the module's
        // defaults. Run depends on those being true, for example when it signs with the private
        // key of a row about CKA_VERIFY.
        std::vector<CK_ATTRIBUTE> prv = {{CKA_TOKEN, &token, 1}, {CKA_PRIVATE, &yes, 1}};
        (OnPrivateKey(row.flag) ? prv : pub).push_back({row.flag, &flag, 1});
        EXPECT_EQ(p11_->C_GenerateKeyPair(session_, &generate, pub.data(), pub.size(), prv.data(), prv.size(),
                                          &keys.publicKey, &keys.privateKey),
                  CKR_OK);
        return keys;
    }

    CK_OBJECT_HANDLE Helper()
    {
        // Made at first use and then shared by the rows. It is a session object, which ends with
        // the session, and the row test does not destroy it.
        if (!helper_) {
            // A secret to wrap, and the pair the unwrap rows wrap it with.
            Row generic{"", Kind::GenericSession, CKA_ENCRYPT, Op::Wrap};
            // Make reads the kind and the flag; the operation in this row has no effect. With true
            // passed, the secret has no flag refused, and it is extractable, so it can be wrapped.
            helper_ = Make(generic, true).secret;
        }
        return helper_;
    }

    // The tests go from the special case to the general one, so their order counts. An RSA decrypt
    // passes the first three and gets CKM_RSA_PKCS, as do the recover operations; an AES decrypt
    // gets CKM_AES_ECB. Wrapping is decided before the kind of key is looked at.
    CK_MECHANISM Mechanism(const Row &row, Op op)
    {
        const bool secret = row.kind == Kind::AesSession || row.kind == Kind::AesToken;
        if (op == Op::Wrap || op == Op::Unwrap)
            return {CKM_RSA_X_509, nullptr, 0};
        if (op == Op::Sign || op == Op::Verify)
            return {row.kind == Kind::Sm2Token ? CKM_SM2_SM3_SIGN_VERIFY : CKM_SHA256_RSA_PKCS, nullptr, 0};
        if (row.kind == Kind::Sm2Token)
            return {CKM_SM2_CRYPT, nullptr, 0};
        return {secret ? CKM_AES_ECB : CKM_RSA_PKCS, nullptr, 0};
    }

    // The key the operation starts with.
    static CK_OBJECT_HANDLE KeyOf(const Keys &keys, Op op)
    {
        // Must come first: a secret key has no halves, and the choice below would return 0 for it.
        if (keys.secret)
            return keys.secret;
        return op == Op::Decrypt || op == Op::Sign || op == Op::SignRecover || op == Op::Unwrap ? keys.privateKey
                                                                                                 : keys.publicKey;
    }

    // The Init of the row's operation (the whole call for wrap and unwrap).
    CK_RV Start(const Row &row, const Keys &keys, const Bytes &wrapped = {})
    {
        // On CKR_OK an Init leaves its operation active in the session, and the caller has to
        // finish it, as Run does. A refused one must leave nothing to finish.
        CK_MECHANISM m = Mechanism(row, row.op);
        const CK_OBJECT_HANDLE key = KeyOf(keys, row.op);
        switch (row.op) {
        case Op::Encrypt: return p11_->C_EncryptInit(session_, &m, key);
        case Op::Decrypt: return p11_->C_DecryptInit(session_, &m, key);
        case Op::Sign: return p11_->C_SignInit(session_, &m, key);
        case Op::Verify: return p11_->C_VerifyInit(session_, &m, key);
        case Op::SignRecover: m.mechanism = CKM_RSA_PKCS; return p11_->C_SignRecoverInit(session_, &m, key);
        case Op::VerifyRecover: m.mechanism = CKM_RSA_PKCS; return p11_->C_VerifyRecoverInit(session_, &m, key);
        case Op::Wrap: {
            // With a null output buffer this asks for the length alone. The flag has to be refused
            // even for that question.
            CK_ULONG length = 0;
            return p11_->C_WrapKey(session_, &m, key, Helper(), nullptr, &length);
        }
        case Op::Unwrap: {
            CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
            CK_KEY_TYPE type = CKK_GENERIC_SECRET;
            CK_BBOOL no = CK_FALSE;
            CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type}, {CKA_TOKEN, &no, 1}};
            // A refused start has no wrapped key to offer, so it gets 128 bytes of 01: as long as
            // the modulus and below it, so that the data's form is not a reason to refuse.
            Bytes data = wrapped.empty() ? Bytes(128, 1) : wrapped;
            CK_OBJECT_HANDLE made = 0;
            // The new key's handle is not kept. CKA_TOKEN is false, so the object goes with the
            // session.
            return p11_->C_UnwrapKey(session_, &m, key, data.data(), data.size(), t, 3, &made);
        }
        }
        return CKR_GENERAL_ERROR;
    }

    // The whole operation with keys that allow it; CKR_OK when it gave the
    // result it should.
    CK_RV Run(const Row &row, const Keys &keys)
    {
        // Ten bytes suit RSA: PKCS #1 padding takes at least 11 of the modulus's 128 bytes and so
        // leaves room for 117. The length below goes in as the buffer's capacity and comes back as
        // the bytes written.
        Bytes data(10, 0x42), out(512);
        CK_ULONG length = out.size();
        // CKM_AES_ECB does not pad, so its input has to be a whole block of 16 bytes.
        if (keys.secret)
            data.assign(16, 0x42);
        CK_MECHANISM m = Mechanism(row, row.op);
        CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
        CK_RV rv = CKR_OK;
        switch (row.op) {
        case Op::Encrypt:
            if ((rv = Start(row, keys)) == CKR_OK)
                rv = p11_->C_Encrypt(session_, data.data(), data.size(), out.data(), &length);
            return rv;
        case Op::Decrypt: {
            if (row.kind == Kind::Sm2Token) {
                // The module enciphers no SM2: the set-up is what is shown
                // here, and the refused final ends it.
                if ((rv = Start(row, keys)) == CKR_OK)
                    p11_->C_DecryptFinal(session_, out.data(), &length);
                return rv;
            }
            Bytes cipher(512);
            CK_ULONG cipherLength = cipher.size();
            // For a pair the ciphertext comes from the public half, whose own flag is not the one
            // in question in a decrypt row.
            const CK_OBJECT_HANDLE encryptKey = keys.secret ? keys.secret : keys.publicKey;
            // Encryption is the preparation and Start the step the row is about. The chain stops
            // at the first failure, with that call's code in rv.
            if ((rv = p11_->C_EncryptInit(session_, &m, encryptKey)) != CKR_OK ||
                (rv = p11_->C_Encrypt(session_, data.data(), data.size(), cipher.data(), &cipherLength)) != CKR_OK ||
                (rv = Start(row, keys)) != CKR_OK ||
                (rv = p11_->C_Decrypt(session_, cipher.data(), cipherLength, out.data(), &length)) != CKR_OK)
                return rv;
            // A success code is not enough: the output, cut to the length reported, must be the
            // data that went in.
            return Bytes(out.begin(), out.begin() + length) == data ? CKR_OK : CKR_GENERAL_ERROR;
        }
        case Op::Sign:
        case Op::Verify: {
            Bytes signature(512);
            CK_ULONG signatureLength = signature.size();
            // A verify row needs a signature first, so both operations begin here. For a sign row
            // these are the same mechanism and key that Start would use.
            if ((rv = p11_->C_SignInit(session_, &m, keys.privateKey)) != CKR_OK ||
                (rv = p11_->C_Sign(session_, data.data(), data.size(), signature.data(), &signatureLength)) != CKR_OK)
                return rv;
            // The module verifies no SM2 signature.
            if (row.op == Op::Sign || row.kind == Kind::Sm2Token)
                return rv;
            if ((rv = Start(row, keys)) != CKR_OK)
                return rv;
            return p11_->C_Verify(session_, data.data(), data.size(), signature.data(), signatureLength);
        }
        case Op::SignRecover:
        case Op::VerifyRecover: {
            Bytes signature(512);
            CK_ULONG signatureLength = signature.size();
            // The last condition is reached when both calls have succeeded, so a sign-recover row
            // returns CKR_OK there. A verify-recover row goes on to get the data back out of the
            // signature.
            if ((rv = p11_->C_SignRecoverInit(session_, &pkcs, keys.privateKey)) != CKR_OK ||
                (rv = p11_->C_SignRecover(session_, data.data(), data.size(), signature.data(), &signatureLength)) !=
                    CKR_OK ||
                row.op == Op::SignRecover)
                return rv;
            if ((rv = Start(row, keys)) != CKR_OK ||
                (rv = p11_->C_VerifyRecover(session_, signature.data(), signatureLength, out.data(), &length)) !=
                    CKR_OK)
                return rv;
            return Bytes(out.begin(), out.begin() + length) == data ? CKR_OK : CKR_GENERAL_ERROR;
        }
        case Op::Wrap:
        case Op::Unwrap: {
            CK_MECHANISM raw{CKM_RSA_X_509, nullptr, 0};
            // Here the wrap is carried out with a real buffer, where Start asks for the length
            // alone. A wrap row ends with it; an unwrap row passes on the bytes written, 128 for
            // this modulus, as its input.
            if ((rv = p11_->C_WrapKey(session_, &raw, keys.publicKey, Helper(), out.data(), &length)) != CKR_OK ||
                row.op == Op::Wrap)
                return rv;
            return Start(row, keys, Bytes(out.begin(), out.begin() + length));
        }
        }
        return CKR_GENERAL_ERROR;
    }

    ModuleLoader module_;
    CK_FUNCTION_LIST *p11_ = nullptr;
    TokenEmulator emulator_;
    CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
    // 0 is the standard's invalid handle, so it can stand for a secret not made yet.
    CK_OBJECT_HANDLE helper_ = 0;
};

TEST_F(KeyUsage, AFalseFlagRefusesItsOperationAndATrueOneAllowsIt)
{
    const Row rows[] = {
        {"AES session key, encrypt", Kind::AesSession, CKA_ENCRYPT, Op::Encrypt},
        {"AES session key, decrypt", Kind::AesSession, CKA_DECRYPT, Op::Decrypt},
        {"AES token key, decrypt", Kind::AesToken, CKA_DECRYPT, Op::Decrypt},
        {"RSA session public key, encrypt", Kind::RsaSession, CKA_ENCRYPT, Op::Encrypt},
        {"RSA session public key, verify", Kind::RsaSession, CKA_VERIFY, Op::Verify},
        {"RSA session public key, verify-recover", Kind::RsaSession, CKA_VERIFY_RECOVER, Op::VerifyRecover},
        {"RSA session public key, wrap", Kind::RsaSession, CKA_WRAP, Op::Wrap},
        {"RSA session private key, decrypt", Kind::RsaSession, CKA_DECRYPT, Op::Decrypt},
        {"RSA session private key, sign", Kind::RsaSession, CKA_SIGN, Op::Sign},
        {"RSA session private key, sign-recover", Kind::RsaSession, CKA_SIGN_RECOVER, Op::SignRecover},
        {"RSA session private key, unwrap", Kind::RsaSession, CKA_UNWRAP, Op::Unwrap},
        {"RSA token private key, sign", Kind::RsaToken, CKA_SIGN, Op::Sign},
        {"RSA token private key, decrypt", Kind::RsaToken, CKA_DECRYPT, Op::Decrypt},
        {"SM2 token private key, sign", Kind::Sm2Token, CKA_SIGN, Op::Sign},
        {"SM2 token private key, decrypt", Kind::Sm2Token, CKA_DECRYPT, Op::Decrypt},
    };
    for (const Row &row : rows) {
        // The rows share the lines below, so a failure needs the row's name to be told apart.
        SCOPED_TRACE(row.name);
        const Keys refused = Make(row, false);
        // Counted after Make, whose own commands for a token key would otherwise be taken for the
        // refused start's.
        const size_t sent = emulator_.Log("00000041").size();
        EXPECT_EQ(Start(row, refused), CKR_KEY_FUNCTION_NOT_PERMITTED);
        // For wrap and unwrap Start is the whole call, and for wrap it also calls Helper, which
        // may have to create its secret first. The log is therefore not compared for these two.
        if (row.op != Op::Wrap && row.op != Op::Unwrap) {
            EXPECT_EQ(emulator_.Log("00000041").size(), sent) << "the refused start reached the token";
        }
        // Nothing of the refused start stays active: the allowed key runs
        // the operation from its start.
        const Keys allowed = Make(row, true);
        // If the refused start were still active, an Init of the same kind in here would answer
        // CKR_OPERATION_ACTIVE.
        EXPECT_EQ(Run(row, allowed), CKR_OK);
        // Token keys outlive their row unless destroyed, and would pile up on the token through
        // the loop. The handles a row did not fill are 0 and are skipped.
        for (CK_OBJECT_HANDLE key : {refused.secret, refused.publicKey, refused.privateKey, allowed.secret,
                                     allowed.publicKey, allowed.privateKey})
            if (key)
                p11_->C_DestroyObject(session_, key);
    }
}

// A secret key's value is given once: a caller cannot swap it for one it
// knows, neither on a sensitive token key nor on a plain session key, and
// the one-way flags stay one way.
TEST_F(KeyUsage, ASecretKeysValueAndProtectionCannotBeUndone)
{
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_AES;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    Bytes value(16, 0x33), chosen(16, 0x44), data(16, 0x42);
    for (CK_BBOOL token : {CK_TRUE, CK_FALSE}) {
        SCOPED_TRACE(token ? "token key" : "session key");
        // The token key starts out protected, sensitive and not extractable; the session key is
        // the opposite in both. The value has to be fixed in either case.
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},         {CKA_KEY_TYPE, &type, sizeof type},
                            {CKA_TOKEN, &token, 1},                {CKA_VALUE, value.data(), value.size()},
                            {CKA_SENSITIVE, token ? &yes : &no, 1}, {CKA_EXTRACTABLE, token ? &no : &yes, 1}};
        CK_OBJECT_HANDLE key = 0;
        ASSERT_EQ(p11_->C_CreateObject(session_, t, 6, &key), CKR_OK);
        // ECB has no initialisation vector, so the same key and block give the same output each
        // time. Comparing two results therefore shows a changed key even where the value itself
        // cannot be read.
        auto encrypt = [&] {
            CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
            Bytes out(16);
            CK_ULONG length = out.size();
            EXPECT_EQ(p11_->C_EncryptInit(session_, &ecb, key), CKR_OK);
            EXPECT_EQ(p11_->C_Encrypt(session_, data.data(), data.size(), out.data(), &length), CKR_OK);
            return out;
        };
        const Bytes before = encrypt();
        // The second attempt writes the value the key already has. It is refused too, so the
        // answer does not tell a caller whether a guess was right.
        for (const Bytes &attempt : {chosen, value}) {
            CK_ATTRIBUTE change[] = {{CKA_VALUE, const_cast<uint8_t *>(attempt.data()), attempt.size()}};
            EXPECT_EQ(p11_->C_SetAttributeValue(session_, key, change, 1), CKR_ATTRIBUTE_READ_ONLY);
        }
        // Its length describes the value, and the value's refusal leaves
        // nothing of a call that changes more half done.
        CK_ULONG lengthBefore = 0, shortLength = 1;
        // The length is read from the module and not assumed, and serves below as the value to
        // compare with.
        CK_ATTRIBUTE stated[] = {{CKA_VALUE_LEN, &lengthBefore, sizeof lengthBefore}};
        ASSERT_EQ(p11_->C_GetAttributeValue(session_, key, stated, 1), CKR_OK);
        char label[] = "swapped";
        CK_ATTRIBUTE length[] = {{CKA_VALUE_LEN, &shortLength, sizeof shortLength}};
        EXPECT_EQ(p11_->C_SetAttributeValue(session_, key, length, 1), CKR_ATTRIBUTE_READ_ONLY);
        // The label comes first, so a module that applied the entries one by one would have stored
        // it before it met the refused value.
        CK_ATTRIBUTE both[] = {{CKA_LABEL, label, sizeof label - 1}, {CKA_VALUE, chosen.data(), chosen.size()}};
        EXPECT_EQ(p11_->C_SetAttributeValue(session_, key, both, 2), CKR_ATTRIBUTE_READ_ONLY);
        // A null pointer asks for the label's length, which is 0 because the key was created
        // without one. The variable for the value's length still holds the 1 of the refused
        // change, so it can match the earlier length only if the module writes that back.
        CK_ATTRIBUTE read[] = {{CKA_LABEL, nullptr, 0}, {CKA_VALUE_LEN, &shortLength, sizeof shortLength}};
        EXPECT_EQ(p11_->C_GetAttributeValue(session_, key, read, 2), CKR_OK);
        EXPECT_EQ(read[0].ulValueLen, 0u) << "the label of a refused change was kept";
        EXPECT_EQ(shortLength, lengthBefore);
        if (token) {
            // Two templates of one entry each, so that each flag is refused in a call of its own.
            // The session key is left out because it already has these two values, and there would
            // be no protection to undo.
            CK_ATTRIBUTE unprotect[][1] = {{{CKA_SENSITIVE, &no, 1}}, {{CKA_EXTRACTABLE, &yes, 1}}};
            for (CK_ATTRIBUTE *change : unprotect)
                EXPECT_EQ(p11_->C_SetAttributeValue(session_, key, change, 1), CKR_ATTRIBUTE_READ_ONLY);
        }
        // Checked last, after the refused changes: a call that reports a refusal but has changed
        // the key shows up here.
        EXPECT_EQ(encrypt(), before) << "the key enciphers under another value";
        p11_->C_DestroyObject(session_, key);
    }
}

} // namespace
