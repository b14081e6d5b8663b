/*
 * Hashes the given bytes with SHA-1 and writes the digest as text into the caller's fixed-size
 * array.
 */
#include "objects/ContainerName.h"

#include "core/ByteHelpers.h"
#include "objects/CSHA1Obj.h"

bool DeriveContainerName(const uint8_t *data, uint32_t length, uint8_t (&name)[kContainerNameLength])
{
    uint8_t digest[20];
    CSHA1Obj sha1;
    sha1.Init();
    sha1.Update(data, length);
    sha1.Final(digest);
    // Two digits for each of the 20 digest bytes plus the zero byte fill the array exactly.
    uint32_t capacity = kContainerNameLength;
    return BytesToHex(digest, sizeof digest, reinterpret_cast<char *>(name), &capacity);
}
