#pragma once

#include <cstdint>
#include <string>

// A running hash: Init, any number of Update calls, Final. Not a PKCS#11
// object. Also carries the DigestInfo prefix that the token drivers put in
// front of the hash: 20 zero bytes unless the class sets its own.
class CDigestObj {
public:
    static constexpr uint64_t kPrefixCapacity = 24;

    CDigestObj();
    virtual ~CDigestObj();
    CDigestObj(const CDigestObj &) = delete;
    CDigestObj &operator=(const CDigestObj &) = delete;

    virtual void Init() = 0;
    virtual void Update(const uint8_t *data, uint32_t length) = 0;
    // Writes GetDigestLength bytes; a null output writes nothing.
    virtual void Final(uint8_t *out) = 0;
    virtual uint32_t GetDigestLength() const = 0;

    // Copies the prefix only when length equals the stored prefix length.
    void GetPrefix(uint8_t *out, uint64_t length) const;
    uint64_t GetPrefixLength() const { return prefixLength_; }
    const std::string &GetTypeName() const { return typeName_; }

protected:
    void SetTypeName(const char *name) { typeName_ = name; }
    void SetPrefix(const uint8_t *prefix, uint64_t length);

private:
    std::string typeName_ = "Digest Base Object";
    uint8_t prefix_[kPrefixCapacity] = {};
    uint64_t prefixLength_ = 20;
};
