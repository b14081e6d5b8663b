/* A vendor client of the module's auxiliary list, as a C application uses
 * it: the module loaded with dlopen, the list taken by name.
 *   aux-client MODULE WORD...
 * Each word is one call; its result goes to standard output as one line,
 * "NAME 0xRV [VALUE]". The words:
 *   init                      C_Initialize
 *   label SLOT TEXT           E_SetTokenLabel
 *   set-timeout SLOT MS       E_SetLoginCacheTimeout
 *   get-timeout SLOT          E_GetLoginCacheTimeout (value in decimal)
 *   state-word SLOT           E_GetTokenStateWord (the word in hexadecimal)
 *   status SLOT               E_GetTokenStatus (the four retry bytes, the flags)
 *   device-info SLOT          E_GetTokenDeviceInfo (kind, serial in hexadecimal)
 *   raw SLOT HEX              E_SendVendorCommand in plain mode (answer in hexadecimal)
 *   lock SLOT / unlock SLOT   E_LockSlot / E_UnlockSlot
 *   reinit SLOT LABEL SO USER E_ReinitTokenStore with those PINs (6 tries each, 8192-byte zones)
 *   check-mode N              the card-code check mode of the reinit words after it (0 unless set)
 *   erase SLOT CREDENTIAL     E_EraseToken
 *   cache-state SLOT          E_GetLoginCacheState (the state)
 *   open SLOT                 C_OpenSession, read-write; later words use the session
 *   login PIN                 C_Login of the user
 *   dialog-pin                E_ChangeUserPinWithDialog
 *   hold                      prints "held" and waits for a line on standard input
 * Exits 0 when every call was made, 2 on a usage or loading error. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pkcs11/aux_func_list.h"

/* The parameter block of a store re-creation, as the module takes it. */
#pragma pack(push, 1)
struct StoreBlock {
    unsigned char version[2];
    const char *label;
    unsigned char reserved0a[8];
    const char *soPin;
    const char *userPin;
    unsigned char soTries, userTries, rsaKeyFiles, sm2KeyFiles;
    uint64_t publicSize, privateSize;
    unsigned char reserved36[8];
    unsigned char checkMode;
    uint64_t loginTimeout, layout;
    unsigned char reserved4f[17];
};
#pragma pack(pop)
_Static_assert(sizeof(struct StoreBlock) == 96, "the module's block is 96 bytes");

static void Result(const char *name, CK_RV rv, const char *value)
{
    printf("%s 0x%lx%s%s\n", name, (unsigned long)rv, value ? " " : "", value ? value : "");
    fflush(stdout);
}

static void Hex(const unsigned char *bytes, size_t length, char *out)
{
    for (size_t i = 0; i < length; ++i)
        sprintf(out + 2 * i, "%02X", bytes[i]);
    out[2 * length] = '\0';
}

static size_t FromHex(const char *text, unsigned char *out, size_t capacity)
{
    size_t n = 0;
    while (text[0] && text[1] && n < capacity) {
        unsigned int byte;
        if (sscanf(text, "%2x", &byte) != 1)
            break;
        out[n++] = (unsigned char)byte;
        text += 2;
    }
    return n;
}

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    void *module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!module)
        return 2;
    CK_C_GetFunctionList getList;
    E_GetAuxFunctionList_t getAux;
    *(void **)(&getList) = dlsym(module, "C_GetFunctionList");
    *(void **)(&getAux) = dlsym(module, "E_GetAuxFunctionList");
    CK_FUNCTION_LIST_PTR p11 = NULL;
    AUX_FUNC_LIST *aux = NULL;
    if (!getList || !getAux || getList(&p11) != CKR_OK || getAux(&aux) != CKR_OK)
        return 2;

    char value[1024];
    unsigned char checkMode = 0;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    for (int i = 2; i < argc; ++i) {
        const char *word = argv[i];
        const int left = argc - i - 1;
        CK_SLOT_ID slot = left > 0 ? strtoul(argv[i + 1], NULL, 0) : 0;
        if (strcmp(word, "init") == 0) {
            Result(word, p11->C_Initialize(NULL), NULL);
        } else if (strcmp(word, "hold") == 0) {
            char line[16];
            Result(word, CKR_OK, "held");
            if (!fgets(line, sizeof line, stdin))
                return 0;
        } else if (strcmp(word, "dialog-pin") == 0) {
            Result(word, aux->E_ChangeUserPinWithDialog(session), NULL);
        } else if (left < 1) {
            return 2;
        } else if (strcmp(word, "reinit") == 0 && left >= 4) {
            struct StoreBlock block;
            memset(&block, 0, sizeof block);
            block.version[0] = block.version[1] = 1;
            block.label = argv[i + 2];
            block.soPin = argv[i + 3];
            block.userPin = argv[i + 4];
            block.soTries = block.userTries = 6;
            block.rsaKeyFiles = 2;
            block.sm2KeyFiles = 1;
            block.publicSize = block.privateSize = 8192;
            block.checkMode = checkMode;
            Result(word, aux->E_ReinitTokenStore(slot, &block), NULL);
            i += 4;
        } else if (strcmp(word, "check-mode") == 0) {
            checkMode = (unsigned char)strtoul(argv[i + 1], NULL, 0);
            Result(word, CKR_OK, argv[i + 1]);
            ++i;
        } else if (strcmp(word, "erase") == 0 && left >= 2) {
            Result(word, aux->E_EraseToken(slot, (CK_BYTE_PTR)argv[i + 2], strlen(argv[i + 2])), NULL);
            i += 2;
        } else if (strcmp(word, "cache-state") == 0) {
            CK_ULONG state = 0, length = sizeof state;
            CK_RV rv = aux->E_GetLoginCacheState(slot, CK_TRUE, &state, &length);
            sprintf(value, "%lu", (unsigned long)state);
            Result(word, rv, value);
            ++i;
        } else if (strcmp(word, "open") == 0) {
            Result(word, p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, NULL, NULL, &session), NULL);
            ++i;
        } else if (strcmp(word, "login") == 0) {
            const char *pin = argv[i + 1];
            Result(word, p11->C_Login(session, CKU_USER, (CK_UTF8CHAR_PTR)pin, strlen(pin)), NULL);
            ++i;
        } else if (strcmp(word, "label") == 0 && left >= 2) {
            Result(word, aux->E_SetTokenLabel(slot, 0, 0, 0, argv[i + 2]), NULL);
            i += 2;
        } else if (strcmp(word, "set-timeout") == 0 && left >= 2) {
            Result(word, aux->E_SetLoginCacheTimeout(slot, strtoul(argv[i + 2], NULL, 0)), NULL);
            i += 2;
        } else if (strcmp(word, "get-timeout") == 0) {
            CK_ULONG timeout = 0;
            CK_RV rv = aux->E_GetLoginCacheTimeout(slot, &timeout);
            sprintf(value, "%lu", (unsigned long)timeout);
            Result(word, rv, value);
            ++i;
        } else if (strcmp(word, "state-word") == 0) {
            CK_BYTE bytes[4];
            CK_RV rv = aux->E_GetTokenStateWord(slot, bytes);
            uint32_t stateWord = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | ((uint32_t)bytes[3] << 24);
            sprintf(value, "%08X", stateWord);
            Result(word, rv, value);
            ++i;
        } else if (strcmp(word, "status") == 0) {
            /* Four retry bytes, then the flags in the next eight. */
            unsigned char record[12] = {0};
            CK_RV rv = aux->E_GetTokenStatus(slot, record);
            uint64_t flags;
            memcpy(&flags, record + 4, sizeof flags);
            sprintf(value, "%u %u %u %u %llx", record[0], record[1], record[2], record[3],
                    (unsigned long long)flags);
            Result(word, rv, value);
            ++i;
        } else if (strcmp(word, "device-info") == 0) {
            /* The application kind at byte 2, the serial at byte 52. */
            unsigned char record[84] = {0};
            CK_RV rv = aux->E_GetTokenDeviceInfo(slot, record);
            value[0] = (char)('0' + record[2]);
            value[1] = ' ';
            Hex(record + 52, 8, value + 2);
            Result(word, rv, value);
            ++i;
        } else if (strcmp(word, "raw") == 0 && left >= 2) {
            unsigned char command[300], answer[512];
            size_t length = FromHex(argv[i + 2], command, sizeof command);
            CK_ULONG answerLength = sizeof answer;
            CK_RV rv = aux->E_SendVendorCommand(slot, command, length, answer, &answerLength, 0, NULL, 0);
            Hex(answer, rv == CKR_OK ? answerLength : 0, value);
            Result(word, rv, value);
            i += 2;
        } else if (strcmp(word, "lock") == 0) {
            Result(word, aux->E_LockSlot(slot), NULL);
            ++i;
        } else if (strcmp(word, "unlock") == 0) {
            Result(word, aux->E_UnlockSlot(slot), NULL);
            ++i;
        } else {
            return 2;
        }
    }
    return 0;
}
