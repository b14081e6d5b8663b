/* The entry points' argument rules as a C application meets them, through
 * dlopen: entry-point-arguments MODULE empty|blank|personalised, with slot 1
 * empty, holding a token without an object store, or a personalised token
 * (which adds the object bodies' pointer rules). Exits 0 when every check
 * holds. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "pkcs11/varnex_pkcs11.h"

/* Mismatches of the whole run. A failed check does not stop the later ones, so the first line on
   stderr is the one to read first. */
static int failures = 0;

static void Expect(const char *what, CK_RV got, CK_RV expected)
{
    if (got != expected) {
        fprintf(stderr, "%s: 0x%lx, expected 0x%lx\n", what, (unsigned long)got, (unsigned long)expected);
        ++failures;
    }
}

/* Null templates, null values of the Boolean attributes and the search's
 * output pointers, in a read-write session of the personalised token. */
static void ObjectPointerRules(CK_FUNCTION_LIST_PTR p11)
{
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    Expect("open", p11->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, NULL, NULL, &session), CKR_OK);
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    /* With no CKA_TOKEN in the template the standard makes this a session object, so it does not
       outlive the session. */
    CK_ATTRIBUTE data[] = {{CKA_CLASS, &dataClass, sizeof dataClass}};
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    /* The count of 1 is what makes the null template wrong; a search with null and count 0 is
       accepted further down. */
    Expect("create from null", p11->C_CreateObject(session, NULL, 1, &object), CKR_ARGUMENTS_BAD);
    Expect("create", p11->C_CreateObject(session, data, 1, &object), CKR_OK);
    Expect("read into null", p11->C_GetAttributeValue(session, object, NULL, 1), CKR_ARGUMENTS_BAD);
    Expect("write from null", p11->C_SetAttributeValue(session, object, NULL, 1), CKR_ARGUMENTS_BAD);
    CK_BBOOL yes = CK_TRUE;
    /* The length is right but the pointer is null, which counts as a bad argument. The next
       attribute has a good pointer and a wrong length, which counts as a bad value. */
    CK_ATTRIBUTE sensitive = {CKA_SENSITIVE, NULL, 1};
    Expect("sensitive without value", p11->C_SetAttributeValue(session, object, &sensitive, 1), CKR_ARGUMENTS_BAD);
    CK_ATTRIBUTE extractable = {CKA_EXTRACTABLE, &yes, 0};
    Expect("extractable of length 0", p11->C_SetAttributeValue(session, object, &extractable, 1),
           CKR_ATTRIBUTE_VALUE_INVALID);
    /* The refused start may leave no search active, or the next C_FindObjectsInit would answer
       CKR_OPERATION_ACTIVE. */
    Expect("search from null", p11->C_FindObjectsInit(session, NULL, 1), CKR_ARGUMENTS_BAD);
    Expect("search everything", p11->C_FindObjectsInit(session, NULL, 0), CKR_OK);
    /* 77 is a marker that the call with maximum 0 must leave untouched. */
    CK_OBJECT_HANDLE found[1] = {77};
    Expect("maximum 0, null count", p11->C_FindObjects(session, found, 0, NULL), CKR_OK);
    if (found[0] != 77) {
        fprintf(stderr, "a search of maximum 0 wrote a handle\n");
        ++failures;
    }
    Expect("maximum 1, null count", p11->C_FindObjects(session, found, 1, NULL), CKR_ARGUMENTS_BAD);
    /* The cast merely supplies a non-null count pointer, so that the null handle array is what is
       wrong. Both refused calls have to leave the search open, since C_FindObjectsFinal still
       expects CKR_OK. */
    Expect("maximum 1, null handles", p11->C_FindObjects(session, NULL, 1, (CK_ULONG_PTR)found), CKR_ARGUMENTS_BAD);
    Expect("search final", p11->C_FindObjectsFinal(session), CKR_OK);
    CK_BYTE bytes[4];
    Expect("random of length 0 in a session", p11->C_GenerateRandom(session, bytes, 0), CKR_OK);
    Expect("destroy", p11->C_DestroyObject(session, object), CKR_OK);
    Expect("close", p11->C_CloseSession(session), CKR_OK);
}

int main(int argc, char **argv)
{
    /* Exit status 2 means that the checks could not begin, 1 that some of them failed. */
    if (argc != 3)
        return 2;
    const int personalised = strcmp(argv[2], "personalised") == 0;
    /* A word other than "blank" gives CKR_TOKEN_NOT_PRESENT here, so a misspelt mode is run as
       "empty". */
    const CK_RV openResult = strcmp(argv[2], "blank") == 0 ? CKR_TOKEN_NOT_RECOGNIZED : CKR_TOKEN_NOT_PRESENT;
    void *module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!module)
        return 2;
    CK_C_GetFunctionList getList;
    /* The POSIX form of taking a function from dlsym. */
    *(void **)(&getList) = dlsym(module, "C_GetFunctionList");
    CK_FUNCTION_LIST_PTR p11 = NULL;
    if (!getList || getList(&p11) != CKR_OK)
        return 2;

    CK_BYTE bytes[8];
    CK_SESSION_INFO info;
    /* Shared by the opens in main, which must fail: a changed value at the end shows that one of
       them wrote a handle. ObjectPointerRules has a session variable of its own. */
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;

    /* Before C_Initialize: the argument checks come first. */
    /* A request of no bytes is valid; it still needs the module and a session. */
    Expect("random of length 0", p11->C_GenerateRandom(1, bytes, 0), CKR_CRYPTOKI_NOT_INITIALIZED);
    Expect("random into null", p11->C_GenerateRandom(1, NULL, sizeof bytes), CKR_ARGUMENTS_BAD);
    Expect("random uninitialised", p11->C_GenerateRandom(1, bytes, sizeof bytes), CKR_CRYPTOKI_NOT_INITIALIZED);
    Expect("info of no session", p11->C_GetSessionInfo(1, &info), CKR_SESSION_HANDLE_INVALID);
    /* The mechanism is null as well, but the handle is judged first. */
    Expect("digest in no session", p11->C_DigestInit(1, NULL), CKR_SESSION_HANDLE_INVALID);
    Expect("open uninitialised", p11->C_OpenSession(1, CKF_SERIAL_SESSION, NULL, NULL, &session),
           CKR_CRYPTOKI_NOT_INITIALIZED);

    Expect("initialize", p11->C_Initialize(NULL), CKR_OK);
    /* The flag and the output pointer are judged before the token, so the answer is the same on an
       empty slot, where a well-formed open gives CKR_TOKEN_NOT_PRESENT. */
    Expect("open without the serial flag", p11->C_OpenSession(1, CKF_RW_SESSION, NULL, NULL, &session),
           CKR_ARGUMENTS_BAD);
    Expect("open into null", p11->C_OpenSession(1, CKF_SERIAL_SESSION, NULL, NULL, NULL), CKR_ARGUMENTS_BAD);
    if (personalised)
        ObjectPointerRules(p11);
    else
        Expect("open on slot 1", p11->C_OpenSession(1, CKF_SERIAL_SESSION, NULL, NULL, &session), openResult);
    Expect("open on no slot", p11->C_OpenSession(200, CKF_SERIAL_SESSION, NULL, NULL, &session),
           CKR_SLOT_ID_INVALID);
    if (session != CK_INVALID_HANDLE) {
        fprintf(stderr, "a failed open wrote a handle\n");
        ++failures;
    }
    Expect("close no session", p11->C_CloseSession(session), CKR_SESSION_HANDLE_INVALID);
    Expect("random in no session", p11->C_GenerateRandom(1, bytes, sizeof bytes), CKR_SESSION_HANDLE_INVALID);
    Expect("close all on slot 1", p11->C_CloseAllSessions(1), CKR_OK);
    Expect("close all on no slot", p11->C_CloseAllSessions(200), CKR_SLOT_ID_INVALID);
    Expect("finalize", p11->C_Finalize(NULL), CKR_OK);
    /* The system keeps eight bits of an exit status, so a raw count of 256 failures would read as
       success. */
    return failures == 0 ? 0 : 1;
}
