/* A C application logging in with the reserved dialog PIN, with the
 * framework's scripted stand-in beside the module, on a personalised
 * emulated token:
 *   dialog-login-client DIR EMULATOR LOCATION USER_PIN SO_PIN ROW
 * DIR holds the module as libvarnex.so and the stand-in as libPromptory.so.
 * ROW is one of worker, gui, cancel, locked, pulled, so, planted. Prints a line per
 * failed check ("FAIL ..."), then "ALL CHECKS PASSED" when none failed. */
#include <dlfcn.h>
#include <pthread.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pkcs11/varnex_pkcs11.h"
#include "private_data_object.h"
#include "support/WaitForToken.h"
#include "support/standin/FrmStandIn.h"

extern char **environ;

static CK_FUNCTION_LIST_PTR p11;
static FrmStandInSetScriptFn setScript;
static FrmStandInReadLogFn readLog;
static FrmStandInRunOnGuiFn runOnGui;
static FrmStandInResumeFn resume;
static FrmStandInCountFn depth;
static int failures;

/* The printed value is an argument of its own, and callers often make the call a second time for
   it, so it can differ from the value that was tested. */
static void Check(int ok, const char *what, unsigned long value)
{
    if (!ok) {
        printf("FAIL %s (0x%lx)\n", what, value);
        ++failures;
    }
}

/* One buffer serves every read of the log: a pointer from Log shows the newest contents after the
   next call, so copy the text to keep it. */
static char logText[16384];

static const char *Log(void)
{
    readLog(logText, sizeof logText);
    return logText;
}

/* The newline added to the wanted text stops "alert 2 1" from matching "alert 2 10". The start is
   not anchored, so a line that merely ends in the wanted text also counts. */
static int Logged(const char *line)
{
    char wanted[200];
    snprintf(wanted, sizeof wanted, "%s\n", line);
    return strstr(Log(), wanted) != NULL;
}

static void CheckLogged(const char *line)
{
    if (!Logged(line)) {
        printf("FAIL no \"%s\" in the framework's log:\n%s", line, Log());
        ++failures;
    }
}

/* Session and user go in, rv comes out. Callers preset rv to an error, so a login that never ran
   is not taken for CKR_OK. */
struct Login {
    CK_SESSION_HANDLE session;
    CK_USER_TYPE user;
    CK_RV rv;
};

static void DialogLogin(void *arg)
{
    struct Login *login = arg;
    CK_UTF8CHAR pin[VARNEX_DIALOG_PIN_LEN];
    VarnexDialogPin(pin);
    login->rv = p11->C_Login(login->session, login->user, pin, sizeof pin);
}

static void *DialogLoginThread(void *arg)
{
    DialogLogin(arg);
    return NULL;
}

/* Joining before returning keeps the caller's Login, which lives on its stack, valid for the
   thread and makes rv ready to read. If no thread starts, login->rv keeps its preset value. */
static CK_RV LoginFromWorker(struct Login *login)
{
    pthread_t worker;
    if (pthread_create(&worker, NULL, DialogLoginThread, login) != 0)
        return CKR_GENERAL_ERROR;
    pthread_join(worker, NULL);
    return login->rv;
}

/* The failure value matches no CKS_ state, so a failed query fails any comparison with one. */
static CK_STATE State(CK_SESSION_HANDLE session)
{
    CK_SESSION_INFO info;
    memset(&info, 0, sizeof info);
    if (p11->C_GetSessionInfo(session, &info) != CKR_OK)
        return (CK_STATE)-1;
    return info.state;
}

/* A failed query gives 0. The callers expect exactly one PIN bit to be set, so it fails their
   checks too. */
static CK_FLAGS TokenFlags(CK_SLOT_ID slot)
{
    CK_TOKEN_INFO info;
    memset(&info, 0, sizeof info);
    if (p11->C_GetTokenInfo(slot, &info) != CKR_OK)
        return 0;
    return info.flags;
}

/* Comparing under the whole mask proves that the expected bit is set and that the other two are
   clear. */
static const CK_FLAGS kUserPinBits = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;

/* A private token object, made under a typed login. */
static void MakePrivateObject(CK_SESSION_HANDLE session, const char *userPin)
{
    CK_RV rv = p11->C_Login(session, CKU_USER, (CK_UTF8CHAR_PTR)userPin, strlen(userPin));
    Check(rv == CKR_OK, "typed login", rv);
    rv = CreatePrivateData(p11, session);
    Check(rv == CKR_OK, "private object made", rv);
    rv = p11->C_Logout(session);
    Check(rv == CKR_OK, "logout", rv);
    /* This must be 0 here, or the count of 1 after the dialog login would prove nothing. A failed
       search returns 99 and fails as well. */
    Check(CountPrivateData(p11, session) == 0, "no private object without a login", CountPrivateData(p11, session));
}

/* Returns the child's exit code, or -1 when it could not be started or waited for, or was ended by
   a signal. The emulator must be given as a path, since posix_spawn does not search PATH. */
static int RunEmulator(const char *emulator, const char *verb, const char *location)
{
    char *argv[] = {(char *)emulator, (char *)verb, (char *)location, NULL};
    pid_t pid;
    int status = 0;
    if (posix_spawn(&pid, emulator, NULL, NULL, argv, environ) != 0)
        return -1;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* Callers store the result through a void ** cast because ISO C defines no conversion from an
   object pointer to a function pointer. */
static void *Symbol(void *library, const char *name)
{
    void *symbol = dlsym(library, name);
    if (!symbol) {
        printf("FAIL no %s\n", name);
        exit(2);
    }
    return symbol;
}

static void LoadStandIn(const char *dir)
{
    char path[4096];
    snprintf(path, sizeof path, "%s/libPromptory.so", dir);
    /* The module's own load of the framework finds this one. */
    void *standIn = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!standIn) {
        printf("FAIL %s\n", dlerror());
        exit(2);
    }
    *(void **)&setScript = Symbol(standIn, "FrmStandInSetScript");
    *(void **)&readLog = Symbol(standIn, "FrmStandInReadLog");
    *(void **)&runOnGui = Symbol(standIn, "FrmStandInRunOnGui");
    *(void **)&resume = Symbol(standIn, "FrmStandInResume");
    *(void **)&depth = Symbol(standIn, "FrmStandInDepth");
}

/* The path goes to dlopen as given, which lets the planted row load the module by a relative name. */
static void LoadModuleFile(const char *path)
{
    void *module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        printf("FAIL %s\n", dlerror());
        exit(2);
    }
    CK_C_GetFunctionList getList;
    *(void **)&getList = Symbol(module, "C_GetFunctionList");
    if (getList(&p11) != CKR_OK)
        exit(2);
}

static void LoadModule(const char *dir)
{
    char path[4096];
    snprintf(path, sizeof path, "%s/libvarnex.so", dir);
    LoadModuleFile(path);
}

/* A wrong PIN, told with the tries left, then the right one. */
static void WrongThenRight(CK_SESSION_HANDLE session, const char *userPin, int onGui)
{
    /* The script offers one wrong PIN and then the right one, so userPin must not be 000000
       itself. With six tries, the first answer leaves five, hence "alert 2 5" below. */
    char script[128];
    struct Login login = {session, CKU_USER, CKR_GENERAL_ERROR};
    MakePrivateObject(session, userPin);
    snprintf(script, sizeof script, "pin 000000\npin %s\n", userPin);
    setScript(script);
    if (onGui)
        runOnGui(DialogLogin, &login);
    else
        LoginFromWorker(&login);
    Check(login.rv == CKR_OK, "dialog login", login.rv);
    /* The log records which thread the framework was called on, and this is the one check that
       tells the gui row from the worker row. */
    CheckLogged(onGui ? "FrmVerifyPin slot=1 lang=2052 thread=gui depth=0"
                      : "FrmVerifyPin slot=1 lang=2052 thread=other depth=0");
    CheckLogged("alert 2 5");
    CheckLogged("close verify");
    Check(depth() == 0, "window closed", depth());
    Check(State(session) == CKS_RW_USER_FUNCTIONS, "user state", State(session));
    Check(CountPrivateData(p11, session) == 1, "private object after the dialog login", CountPrivateData(p11, session));
}

/* mkdtemp replaces the X's in place, so path holds the real name afterwards. An unset or empty
   TMPDIR falls back to /tmp, giving for example /tmp/varnex-module-XXXXXX as the template. */
static void MakeTempDir(char *path, size_t size, const char *what)
{
    const char *tmp = getenv("TMPDIR");
    snprintf(path, size, "%s/varnex-%s-XXXXXX", tmp && *tmp ? tmp : "/tmp", what);
    if (!mkdtemp(path)) {
        printf("FAIL mkdtemp %s\n", path);
        exit(2);
    }
}

/* The module loaded by a name relative to the current directory, which the
 * application then changes to one where someone else put a framework: the
 * module looks for it beside itself, where there is none, so the window is
 * a cancel and the planted library is never mapped. */
static int PlantedFramework(const char *dir)
{
    /* The last three buffers are 104 bytes longer than the directory buffers, which leaves room
       for the file name added to a directory. */
    char moduleDir[4096], plantedDir[4096], target[4200], link[4200], planted[4200];
    MakeTempDir(moduleDir, sizeof moduleDir, "module");
    MakeTempDir(plantedDir, sizeof plantedDir, "planted");
    /* A symbolic link's relative target is resolved from the link's own directory, so this row
       needs DIR as an absolute path. */
    snprintf(target, sizeof target, "%s/libvarnex.so", dir);
    snprintf(link, sizeof link, "%s/libvarnex.so", moduleDir);
    snprintf(planted, sizeof planted, "%s/libPromptory.so", plantedDir);
    Check(symlink(target, link) == 0, "module link", 0);
    snprintf(target, sizeof target, "%s/libPromptory.so", dir);
    Check(symlink(target, planted) == 0, "planted framework", 0);
    if (chdir(moduleDir) != 0)
        return 2;
    LoadModuleFile("./libvarnex.so");
    /* The change must come after the load and before the login: from here on "./libvarnex.so" no
       longer leads to the module's directory. */
    if (chdir(plantedDir) != 0)
        return 2;
    CK_RV rv = p11->C_Initialize(NULL);
    Check(rv == CKR_OK, "C_Initialize", rv);
    CK_SLOT_ID slot = 0;
    rv = WaitForToken(p11, &slot);
    Check(rv == CKR_OK, "token slot", rv);
    struct Login login = {CK_INVALID_HANDLE, CKU_USER, CKR_GENERAL_ERROR};
    rv = p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, NULL, NULL, &login.session);
    Check(rv == CKR_OK, "C_OpenSession", rv);
    rv = LoginFromWorker(&login);
    Check(rv == CKR_CANCEL, "login with no framework beside the module", rv);
    /* RTLD_NOLOAD maps nothing and gives a handle only for a library already in the process. The
       check has to precede the unlink, after which the path would give NULL in any case. */
    Check(dlopen(planted, RTLD_NOW | RTLD_NOLOAD) == NULL, "planted framework not loaded", 0);
    Check(State(login.session) == CKS_RW_PUBLIC_SESSION, "public state", State(login.session));
    p11->C_CloseAllSessions(slot);
    p11->C_Finalize(NULL);
    /* unlink removes the links and leaves the files in DIR alone. They go first because rmdir
       takes only an empty directory. */
    unlink(planted);
    unlink(link);
    rmdir(plantedDir);
    rmdir(moduleDir);
    if (failures == 0)
        printf("ALL CHECKS PASSED\n");
    return failures == 0 ? 0 : 1;
}

int main(int argc, char **argv)
{
    if (argc != 7)
        return 2;
    const char *dir = argv[1], *emulator = argv[2], *location = argv[3];
    const char *userPin = argv[4], *soPin = argv[5], *row = argv[6];
    if (strcmp(row, "planted") == 0)
        return PlantedFramework(dir);
    LoadStandIn(dir);
    LoadModule(dir);
    CK_RV rv = p11->C_Initialize(NULL);
    Check(rv == CKR_OK, "C_Initialize", rv);
    CK_SLOT_ID slot = 0;
    rv = WaitForToken(p11, &slot);
    Check(rv == CKR_OK, "token slot", rv);
    CK_SESSION_HANDLE session;
    rv = p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, NULL, NULL, &session);
    Check(rv == CKR_OK, "C_OpenSession", rv);
    struct Login login = {session, CKU_USER, CKR_GENERAL_ERROR};
    char script[256];

    if (strcmp(row, "worker") == 0) {
        WrongThenRight(session, userPin, 0);
    } else if (strcmp(row, "gui") == 0) {
        WrongThenRight(session, userPin, 1);
    } else if (strcmp(row, "cancel") == 0) {
        /* A wrong PIN first: the flags show it after the cancel. */
        setScript("pin 000000\ncancel\n");
        rv = LoginFromWorker(&login);
        Check(rv == CKR_CANCEL, "cancelled login", rv);
        CheckLogged("alert 2 5");
        /* One wrong PIN out of six leaves five tries: the count is low, but this is neither the
           final try nor a lock. */
        Check((TokenFlags(slot) & kUserPinBits) == CKF_USER_PIN_COUNT_LOW, "token flags after a cancel",
              TokenFlags(slot));
        CheckLogged("FrmVerifyPin returns 15");
        Check(State(session) == CKS_RW_PUBLIC_SESSION, "public state", State(session));
    } else if (strcmp(row, "locked") == 0) {
        /* Six wrong PINs use up all the tries. The alerts count down from "2 5" to "2 1", and the
           sixth wrong PIN gives "1 0". */
        setScript("pin 000000\npin 000000\npin 000000\npin 000000\npin 000000\npin 000000\nack\n");
        rv = LoginFromWorker(&login);
        Check(rv == CKR_PIN_LOCKED, "locked login", rv);
        CheckLogged("alert 2 1");
        CheckLogged("alert 1 0");
        Check(State(session) == CKS_RW_PUBLIC_SESSION, "public state", State(session));
        Check((TokenFlags(slot) & kUserPinBits) == CKF_USER_PIN_LOCKED, "token flags after the lock",
              TokenFlags(slot));
        /* Even the right PIN, typed without the dialog, must now be refused, which shows that the
           lock holds outside the dialog too. */
        rv = p11->C_Login(session, CKU_USER, (CK_UTF8CHAR_PTR)userPin, strlen(userPin));
        Check(rv == CKR_PIN_LOCKED, "typed login after the lock", rv);
    } else if (strcmp(row, "pulled") == 0) {
        pthread_t worker;
        snprintf(script, sizeof script, "hold\npin %s\n", userPin);
        setScript(script);
        /* LoginFromWorker would block until the login ended, but here the main thread has to pull
           the token while the window is still open. */
        if (pthread_create(&worker, NULL, DialogLoginThread, &login) != 0)
            return 2;
        /* A non-zero depth means the window is up, so the token vanishes during the dialog and not
           before it. */
        while (depth() == 0)
            usleep(1000);
        /* RunEmulator waits for the emulator to exit, so the token is gone before resume lets the
           script enter the right PIN. */
        Check(RunEmulator(emulator, "unplug", location) == 0, "unplugged", 0);
        resume();
        pthread_join(worker, NULL);
        Check(login.rv == CKR_GENERAL_ERROR, "login on a pulled token", login.rv);
        CheckLogged("close verify");
        Check(depth() == 0, "window closed", depth());
    } else if (strcmp(row, "so") == 0) {
        /* The user PIN is wrong here: the SO PIN is asked for. */
        login.user = CKU_SO;
        /* The alert after the user PIN shows that it was checked as an SO PIN, so the two PINs
           must differ for this row. */
        snprintf(script, sizeof script, "pin %s\npin %s\n", userPin, soPin);
        setScript(script);
        rv = LoginFromWorker(&login);
        Check(rv == CKR_OK, "SO dialog login", rv);
        CheckLogged("alert 2 4");
        Check(State(session) == CKS_RW_SO_FUNCTIONS, "SO state", State(session));
    } else {
        return 2;
    }

    p11->C_CloseAllSessions(slot);
    p11->C_Finalize(NULL);
    if (failures == 0)
        printf("ALL CHECKS PASSED\n");
    return failures == 0 ? 0 : 1;
}
