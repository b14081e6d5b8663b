#pragma once

#include <cstdint>

#include "pkcs11/varnex_pkcs11.h"

// The byte form of a token object in the object store, little-endian:
// a 2-byte object handle, then entries {u32 type, u32 length, value}. The
// store keeps the record's length; there is no count and no terminator.
//
// Records come from the token, so every read here stays inside the bytes it
// was given: an entry that runs past the end makes the record damaged.
class ObjectRecord {
public:
    static constexpr CK_ULONG kHeaderSize = 2;
    static constexpr CK_ULONG kEntryHeaderSize = 8;

    struct Entry {
        CK_ATTRIBUTE_TYPE type;
        uint32_t length;
        const uint8_t *value; // inside the record; null when length is 0
    };

    enum class Step { Entry, End, Damaged };

    // Walks the entries of one record in order.
    class Reader {
    public:
        Reader(const uint8_t *bytes, CK_ULONG length);
        // Entry: *entry holds the next entry. End: no entry is left.
        // Damaged: the record is shorter than its header or an entry runs
        // past its end; the walk stays damaged.
        Step Next(Entry *entry);

    private:
        const uint8_t *bytes_;
        CK_ULONG length_;
        CK_ULONG offset_;
        bool damaged_;
    };

    // The header's handle; false for null bytes, fewer than 2 bytes or a null output.
    static bool ReadHandle(const uint8_t *bytes, CK_ULONG length, uint16_t *handle);

    // The first entry of the type, its value pointing into the record. False
    // with a zeroed output when no intact entry before any damage has it.
    static bool Find(const uint8_t *bytes, CK_ULONG length, CK_ATTRIBUTE_TYPE type, CK_ATTRIBUTE *out);

    // Writers for a buffer that the caller has sized.
    static void PutHandle(uint8_t *at, CK_OBJECT_HANDLE handle);
    // Writes one entry and returns its size.
    static CK_ULONG PutEntry(uint8_t *at, CK_ATTRIBUTE_TYPE type, const uint8_t *value, uint32_t length);
};
