// A scripted PKCS#11 module for the manager's and the agent's tests: slots,
// tokens, certificates and public keys, result codes and slot events come
// from script lines (FakeModuleControl.h); every call is counted and logged.
#include <atomic>
#include <cstring>
#include <fstream>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "FakeModuleControl.h"
#include "pkcs11/aux_func_list.h"

// Answers PKCS#11 calls from one in-memory State that script lines fill. ExecLocked changes slots,
// results and events; the module functions take the state lock, pass through Enter to be counted
// and logged, and mostly return its scripted result if that is an error, before they touch a slot.
// A session leads to a slot and a search belongs to a session, so callers open a session, start a
// search, fetch handles and then read attributes. Event waiters sleep on the same mutex and are
// woken by event lines, by the scripted end of the queue or by Finalize.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The script verbs fill this by position, so the order of the members matters.
struct Object {
    CK_OBJECT_CLASS cls;
    std::vector<CK_BYTE> id;
    std::vector<CK_BYTE> value;
    CK_BBOOL encrypt = CK_FALSE;
};

// The entry outlives its token: a remove line clears token and objects, while label, flags and
// stateWord stay. A token put back therefore keeps its old flags until a flags line changes them.
struct Slot {
    bool token = false;
    bool recognised = true;
    std::string label;
    CK_FLAGS flags = CKF_TOKEN_INITIALIZED;
    std::vector<Object> objects;
    CK_BYTE stateWord[4] = {0, 0, 0, 0};
};

// hits holds indexes into the slot's objects, and next is the first one not yet handed out, so a
// result can be fetched over several calls.
struct Search {
    CK_SLOT_ID slot;
    std::vector<size_t> hits;
    size_t next = 0;
};

// The mutex guards all of this. Only the SetPIN hook lives outside, because it has to run without
// the lock.
struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::map<CK_SLOT_ID, Slot> slots;
    std::map<std::string, CK_RV> results;
    std::map<std::string, unsigned long> counts;
    std::string log;
    std::deque<std::pair<CK_SLOT_ID, CK_ULONG>> events;
    bool eventsEnd = false;
    CK_RV eventsEndRv = CKR_OK;
    bool initialised = false;
    // Counts C_Initialize calls since the last clear; Finalize does not reset it.
    unsigned long initCalls = 0;
    CK_ULONG retries = 6;
    std::map<CK_SESSION_HANDLE, CK_SLOT_ID> sessions;
    CK_SESSION_HANDLE nextSession = 1;
    std::map<CK_SESSION_HANDLE, Search> searches;
    std::string lastOldPin, lastNewPin;
    int waiting = 0;
};

// The state is never deleted, so a thread still waiting for an event while the process exits does
// not lose its mutex.
State &S()
{
    static State *state = new State;
    return *state;
}

// Under the state lock: counts and logs the call, answers its scripted result
// (CKR_OK when none is set).
CK_RV Enter(const std::string &name)
{
    State &s = S();
    ++s.counts[name];
    s.log += name + "\n";
    auto it = s.results.find(name);
    return it == s.results.end() ? CKR_OK : it->second;
}

// Takes two digits per byte, "0A1B" giving 0A and 1B. A single digit left at the end is dropped.
std::vector<CK_BYTE> Hex(const std::string &text)
{
    std::vector<CK_BYTE> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<CK_BYTE>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

// PKCS#11 text fields are filled with blanks and have no terminating null; text longer than the
// field is cut.
void Pad(CK_UTF8CHAR *field, size_t size, const std::string &text)
{
    std::memset(field, ' ', size);
    std::memcpy(field, text.data(), std::min(size, text.size()));
}

// Runs inside C_SetPIN, outside the state lock, as the module's own PIN-pad
// window runs the caller's event loop.
std::atomic<void (*)(void *)> gSetPinHook{nullptr};
std::atomic<void *> gSetPinHookContext{nullptr};

// The caller holds the state lock. Returns 0 when the line was carried out or is empty or a
// comment, and -1 for an unknown verb or missing arguments, which match none of the branches.
int ExecLocked(const std::string &line)
{
    State &s = S();
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    CK_SLOT_ID id = 0;
    if (verb.empty() || verb[0] == '#')
        return 0;
    if (verb == "clear") {
        // nextSession runs on, so a handle from before the clear cannot match a session opened
        // after it.
        s.slots.clear();
        s.results.clear();
        s.counts.clear();
        s.log.clear();
        s.events.clear();
        s.eventsEnd = false;
        s.retries = 6;
        s.sessions.clear();
        s.searches.clear();
        s.initCalls = 0;
        s.initialised = false;
        gSetPinHook = nullptr;
        return 0;
    }
    if (verb == "slot" && in >> id) {
        // The lookup itself creates an empty slot; one that exists is left as it is.
        s.slots[id];
        return 0;
    }
    if ((verb == "token" || verb == "unrecognised") && in >> id) {
        std::string label;
        // The label is the rest of the line, blanks included: "token 3 Bank token" gives "Bank
        // token".
        std::getline(in >> std::ws, label);
        Slot &slot = s.slots[id];
        slot.token = true;
        slot.recognised = verb == "token";
        slot.label = label;
        return 0;
    }
    if (verb == "remove" && in >> id) {
        s.slots[id].token = false;
        s.slots[id].objects.clear();
        return 0;
    }
    std::string a, b;
    if (verb == "flags" && in >> id >> a) {
        s.slots[id].flags = std::stoul(a, nullptr, 16);
        return 0;
    }
    if (verb == "cert" && in >> id >> a >> b) {
        s.slots[id].objects.push_back({CKO_CERTIFICATE, Hex(a), Hex(b)});
        return 0;
    }
    if (verb == "pubkey" && in >> id >> a >> b) {
        // Just "1" turns the encrypt attribute on; other words leave it off.
        s.slots[id].objects.push_back({CKO_PUBLIC_KEY, Hex(a), {}, static_cast<CK_BBOOL>(b == "1" ? CK_TRUE : CK_FALSE)});
        return 0;
    }
    if (verb == "retries" && in >> s.retries)
        return 0;
    // Eight hex digits make exactly the four bytes copied below.
    if (verb == "stateword" && in >> id >> a && a.size() == 8) {
        std::vector<CK_BYTE> bytes = Hex(a);
        std::memcpy(s.slots[id].stateWord, bytes.data(), 4);
        return 0;
    }
    if (verb == "rv" && in >> a >> b) {
        // The key is a name as passed to Enter, the value is hex, and it holds for each later call
        // until it is set again or cleared.
        s.results[a] = std::stoul(b, nullptr, 16);
        return 0;
    }
    if (verb == "event" && in >> id >> a) {
        // Base 0 takes decimal and 0x forms alike, so 260 and 0x104 are the same code, whereas the
        // flags and rv verbs read plain hex.
        s.events.emplace_back(id, std::stoul(a, nullptr, 0));
        s.wake.notify_all();
        return 0;
    }
    if (verb == "eventsend" && in >> a) {
        s.eventsEnd = true;
        s.eventsEndRv = std::stoul(a, nullptr, 16);
        s.wake.notify_all();
        return 0;
    }
    return -1;
}

// Null for an unknown slot and for one without a token. A token that is not recognised still
// counts as present.
Slot *TokenSlot(CK_SLOT_ID id)
{
    auto it = S().slots.find(id);
    return it == S().slots.end() || !it->second.token ? nullptr : &it->second;
}

// Blocks until an event is queued, the queue's end is scripted or the
// module is finalised.
CK_RV WaitLocked(std::unique_lock<std::mutex> &lock, CK_SLOT_ID *slot, CK_ULONG *code)
{
    State &s = S();
    ++s.waiting;
    // The wait releases the state lock while it sleeps, so scripts and other calls go on
    // meanwhile.
    s.wake.wait(lock, [&] { return !s.initialised || !s.events.empty() || s.eventsEnd; });
    --s.waiting;
    // Finalisation wins over events still queued, and queued events win over the scripted end.
    if (!s.initialised)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (s.events.empty())
        return s.eventsEndRv;
    *slot = s.events.front().first;
    // C_WaitForSlotEvent has no room for a code and passes null.
    if (code)
        *code = s.events.front().second;
    s.events.pop_front();
    return CKR_OK;
}

// The first call goes by C_Initialize and later ones by C_Initialize2, so a script can give them
// different results. Unscripted, a second call answers CKR_CRYPTOKI_ALREADY_INITIALIZED, or CKR_OK
// if Finalize came between.
CK_RV Initialize(CK_VOID_PTR)
{
    std::lock_guard lock(S().mutex);
    State &s = S();
    const bool first = s.initCalls++ == 0;
    CK_RV rv = Enter(first ? "C_Initialize" : "C_Initialize2");
    if (rv == CKR_OK && !first)
        rv = s.initialised ? CKR_CRYPTOKI_ALREADY_INITIALIZED : CKR_OK;
    // A scripted "already initialised" also leaves the module usable, as if someone else in the
    // process had initialised it.
    if (rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED)
        s.initialised = true;
    return rv;
}

CK_RV Finalize(CK_VOID_PTR)
{
    std::lock_guard lock(S().mutex);
    Enter("C_Finalize");
    S().initialised = false;
    // Threads blocked in a wait wake up and return CKR_CRYPTOKI_NOT_INITIALIZED.
    S().wake.notify_all();
    return CKR_OK;
}

// A null list asks for the count alone. Slots come out in ascending id order, since the map is
// sorted.
CK_RV GetSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count)
{
    std::lock_guard lock(S().mutex);
    if (CK_RV rv = Enter("C_GetSlotList"))
        return rv;
    std::vector<CK_SLOT_ID> ids;
    for (auto &[id, slot] : S().slots)
        if (!present || slot.token)
            ids.push_back(id);
    if (list) {
        if (*count < ids.size())
            return CKR_BUFFER_TOO_SMALL;
        std::copy(ids.begin(), ids.end(), list);
    }
    *count = ids.size();
    return CKR_OK;
}

// Works for a slot without a token too; the CKF_TOKEN_PRESENT flag tells the two apart.
CK_RV GetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO_PTR info)
{
    std::lock_guard lock(S().mutex);
    if (CK_RV rv = Enter("C_GetSlotInfo"))
        return rv;
    auto it = S().slots.find(id);
    if (it == S().slots.end())
        return CKR_SLOT_ID_INVALID;
    *info = {};
    Pad(info->slotDescription, sizeof info->slotDescription, "Fake reader " + std::to_string(id));
    Pad(info->manufacturerID, sizeof info->manufacturerID, "Fake");
    info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (it->second.token ? CKF_TOKEN_PRESENT : 0);
    return CKR_OK;
}

CK_RV GetTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO_PTR info)
{
    std::lock_guard lock(S().mutex);
    if (CK_RV rv = Enter("C_GetTokenInfo"))
        return rv;
    Slot *slot = TokenSlot(id);
    if (!slot)
        return CKR_TOKEN_NOT_PRESENT;
    if (!slot->recognised)
        return CKR_TOKEN_NOT_RECOGNIZED;
    *info = {};
    Pad(info->label, sizeof info->label, slot->label);
    Pad(info->manufacturerID, sizeof info->manufacturerID, "Fake");
    Pad(info->model, sizeof info->model, "fake");
    // Slot 3 gets the serial number "0003", so tokens in different slots can be told apart.
    Pad(info->serialNumber, sizeof info->serialNumber, "000" + std::to_string(id));
    info->flags = slot->flags;
    info->ulMinPinLen = 4;
    info->ulMaxPinLen = 16;
    return CKR_OK;
}

CK_RV GetMechanismInfo(CK_SLOT_ID, CK_MECHANISM_TYPE, CK_MECHANISM_INFO_PTR info)
{
    std::lock_guard lock(S().mutex);
    if (CK_RV rv = Enter("C_GetMechanismInfo"))
        return rv;
    *info = {1024, 2048, CKF_HW | CKF_GENERATE_KEY_PAIR};
    return CKR_OK;
}

// Handles start at 1 and are not reused, and 0 stays free as the invalid handle.
CK_RV OpenSession(CK_SLOT_ID id, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR session)
{
    std::lock_guard lock(S().mutex);
    if (CK_RV rv = Enter("C_OpenSession"))
        return rv;
    if (!TokenSlot(id))
        return CKR_TOKEN_NOT_PRESENT;
    *session = S().nextSession++;
    S().sessions[*session] = id;
    return CKR_OK;
}

CK_RV CloseSession(CK_SESSION_HANDLE session)
{
    std::lock_guard lock(S().mutex);
    Enter("C_CloseSession");
    return S().sessions.erase(session) ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
}

// Null for an unknown session and also when its token was pulled, so an open session stops working
// with the removal although its entry remains.
Slot *SessionSlot(CK_SESSION_HANDLE session, CK_SLOT_ID *id = nullptr)
{
    auto it = S().sessions.find(session);
    if (it == S().sessions.end())
        return nullptr;
    if (id)
        *id = it->second;
    return TokenSlot(it->second);
}

CK_RV FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count)
{
    std::lock_guard lock(S().mutex);
    CK_OBJECT_CLASS cls = 0;
    // Stays null when the template names no id, and then objects of the class match whatever their
    // id.
    const std::vector<CK_BYTE> *wanted = nullptr;
    std::vector<CK_BYTE> id;
    for (CK_ULONG i = 0; i < count; ++i) {
        if (tmpl[i].type == CKA_CLASS)
            std::memcpy(&cls, tmpl[i].pValue, sizeof cls);
        if (tmpl[i].type == CKA_ID) {
            auto *p = static_cast<CK_BYTE *>(tmpl[i].pValue);
            id.assign(p, p + tmpl[i].ulValueLen);
            wanted = &id;
        }
    }
    CK_RV rv = Enter("C_FindObjectsInit");
    // A public key search is counted under both names, so a script can make it fail while
    // certificate searches still work.
    if (rv == CKR_OK && cls == CKO_PUBLIC_KEY)
        rv = Enter("C_FindObjectsInit.pubkey");
    if (rv)
        return rv;
    CK_SLOT_ID slotId = 0;
    Slot *slot = SessionSlot(session, &slotId);
    if (!slot)
        return CKR_SESSION_HANDLE_INVALID;
    Search search{slotId, {}, 0};
    for (size_t i = 0; i < slot->objects.size(); ++i)
        if (slot->objects[i].cls == cls && (!wanted || slot->objects[i].id == *wanted))
            search.hits.push_back(i);
    // Replaces a search the session may still have had.
    S().searches[session] = search;
    return CKR_OK;
}

CK_RV FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR handles, CK_ULONG max, CK_ULONG_PTR found)
{
    std::lock_guard lock(S().mutex);
    if (CK_RV rv = Enter("C_FindObjects"))
        return rv;
    auto it = S().searches.find(session);
    if (it == S().searches.end())
        return CKR_OPERATION_NOT_INITIALIZED;
    *found = 0;
    // A handle is the slot number shifted by 16 bits plus the object's index plus one: the first
    // object of slot 3 is 0x30001. The added one keeps slot 0 from yielding handle 0. When the
    // hits run out, found stays 0, which tells the caller to stop.
    while (*found < max && it->second.next < it->second.hits.size())
        handles[(*found)++] = (it->second.slot << 16) | (it->second.hits[it->second.next++] + 1);
    return CKR_OK;
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE session)
{
    std::lock_guard lock(S().mutex);
    Enter("C_FindObjectsFinal");
    return S().searches.erase(session) ? CKR_OK : CKR_OPERATION_NOT_INITIALIZED;
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count)
{
    std::lock_guard lock(S().mutex);
    if (CK_RV rv = Enter("C_GetAttributeValue"))
        return rv;
    Slot *slot = SessionSlot(session);
    // Undoes the numbering of FindObjects: 0x30001 gives index 0. Low bits of 0 wrap round to a
    // huge index, which the range check refuses. The slot comes from the session, not from the
    // handle.
    const size_t index = (handle & 0xFFFF) - 1;
    if (!slot || index >= slot->objects.size())
        return CKR_OBJECT_HANDLE_INVALID;
    const Object &object = slot->objects[index];
    for (CK_ULONG i = 0; i < count; ++i) {
        std::vector<CK_BYTE> value;
        if (tmpl[i].type == CKA_ID)
            value = object.id;
        else if (tmpl[i].type == CKA_VALUE)
            value = object.value;
        else if (tmpl[i].type == CKA_ENCRYPT)
            value = {object.encrypt};
        else
            return CKR_ATTRIBUTE_TYPE_INVALID;
        // A null pValue asks for the length alone, so callers can size their buffer first and call
        // again.
        if (tmpl[i].pValue) {
            if (tmpl[i].ulValueLen < value.size())
                return CKR_BUFFER_TOO_SMALL;
            std::memcpy(tmpl[i].pValue, value.data(), value.size());
        }
        tmpl[i].ulValueLen = value.size();
    }
    return CKR_OK;
}

CK_RV SetPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen, CK_UTF8CHAR_PTR newPin,
             CK_ULONG newLen)
{
    // The exchange disarms the hook before running it, so it runs once. It comes before the lock
    // because it executes script lines that take the same lock.
    if (auto hook = gSetPinHook.exchange(nullptr))
        hook(gSetPinHookContext.load());
    std::lock_guard lock(S().mutex);
    // Recorded ahead of the scripted result, so the PINs of a refused change can be read back as
    // well.
    S().lastOldPin.assign(reinterpret_cast<char *>(oldPin), oldLen);
    S().lastNewPin.assign(reinterpret_cast<char *>(newPin), newLen);
    if (CK_RV rv = Enter("C_SetPIN"))
        return rv;
    Slot *slot = SessionSlot(session);
    if (!slot)
        return CKR_SESSION_HANDLE_INVALID;
    // A successful change ends the demand for one: flags 80400 become 400.
    slot->flags &= ~CKF_USER_PIN_TO_BE_CHANGED;
    return CKR_OK;
}

CK_RV WaitForSlotEvent(CK_FLAGS, CK_SLOT_ID_PTR slot, CK_VOID_PTR)
{
    std::unique_lock lock(S().mutex);
    Enter("C_WaitForSlotEvent");
    return WaitLocked(lock, slot, nullptr);
}

// Differs from C_WaitForSlotEvent in handing out the event's code. Both take from the same queue,
// so an event reaches one waiter only.
CK_RV WaitForSlotEventEx(CK_FLAGS, CK_SLOT_ID *slot, CK_ULONG *code, CK_ULONG *param, void *)
{
    std::unique_lock lock(S().mutex);
    Enter("E_WaitForSlotEventEx");
    if (param)
        *param = 0;
    return WaitLocked(lock, slot, code);
}

CK_RV SetTokenLabel(CK_SLOT_ID id, CK_ULONG, CK_ULONG, CK_ULONG, const char *label)
{
    std::lock_guard lock(S().mutex);
    if (CK_RV rv = Enter("E_SetTokenLabel"))
        return rv;
    Slot *slot = TokenSlot(id);
    if (!slot)
        return CKR_TOKEN_NOT_PRESENT;
    // The next C_GetTokenInfo reports this label, cut to the size of its field.
    slot->label = label;
    return CKR_OK;
}

CK_RV GetPinRetryCount(CK_SESSION_HANDLE session, CK_USER_TYPE, CK_ULONG *tries)
{
    std::lock_guard lock(S().mutex);
    if (CK_RV rv = Enter("E_GetPinRetryCount"))
        return rv;
    if (!SessionSlot(session))
        return CKR_SESSION_HANDLE_INVALID;
    *tries = S().retries;
    return CKR_OK;
}

CK_RV GetTokenStateWord(CK_SLOT_ID id, CK_BYTE_PTR word)
{
    std::lock_guard lock(S().mutex);
    // Filled first, so after a failure the caller finds FF in all four bytes and not the zeros of
    // an unscripted slot.
    std::memset(word, 0xFF, 4);
    if (CK_RV rv = Enter("E_GetTokenStateWord"))
        return rv;
    Slot *slot = TokenSlot(id);
    if (!slot)
        return CKR_TOKEN_NOT_PRESENT;
    std::memcpy(word, slot->stateWord, 4);
    return CKR_OK;
}

// Functions not set here stay null in the list, so code under test that needs another one has to
// get it added first.
CK_FUNCTION_LIST MakeList()
{
    CK_FUNCTION_LIST list{};
    list.version = {2, 20};
    list.C_Initialize = Initialize;
    list.C_Finalize = Finalize;
    list.C_GetSlotList = GetSlotList;
    list.C_GetSlotInfo = GetSlotInfo;
    list.C_GetTokenInfo = GetTokenInfo;
    list.C_GetMechanismInfo = GetMechanismInfo;
    list.C_OpenSession = OpenSession;
    list.C_CloseSession = CloseSession;
    list.C_FindObjectsInit = FindObjectsInit;
    list.C_FindObjects = FindObjects;
    list.C_FindObjectsFinal = FindObjectsFinal;
    list.C_GetAttributeValue = GetAttributeValue;
    list.C_SetPIN = SetPIN;
    list.C_WaitForSlotEvent = WaitForSlotEvent;
    return list;
}

CK_FUNCTION_LIST gList = MakeList();
AUX_FUNC_LIST gAux = [] {
    AUX_FUNC_LIST aux{};
    aux.version = {1, 0};
    aux.E_SetTokenLabel = SetTokenLabel;
    aux.E_WaitForSlotEventEx = WaitForSlotEventEx;
    aux.E_GetPinRetryCount = GetPinRetryCount;
    aux.E_GetTokenStateWord = GetTokenStateWord;
    return aux;
}();

} // namespace

FAKE_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list)
{
    std::lock_guard lock(S().mutex);
    if (CK_RV rv = Enter("C_GetFunctionList"))
        return rv;
    *list = &gList;
    return CKR_OK;
}

#ifndef FAKE_P11_WITHOUT_AUX
// Defining FAKE_P11_WITHOUT_AUX leaves out the symbol itself, giving a module in which looking it
// up fails.
FAKE_EXPORT CK_RV E_GetAuxFunctionList(AUX_FUNC_LIST **list)
{
    std::lock_guard lock(S().mutex);
    if (CK_RV rv = Enter("E_GetAuxFunctionList"))
        return rv;
    *list = &gAux;
    return CKR_OK;
}
#endif

FAKE_EXPORT int FakeP11_Exec(const char *line)
{
    std::lock_guard lock(S().mutex);
    return ExecLocked(line);
}

FAKE_EXPORT int FakeP11_LoadScript(const char *path)
{
    std::ifstream in(path);
    if (!in)
        return -1;
    // Held for the whole script, so no other call runs between two lines. A bad line stops the
    // loading, but the lines before it stay in force.
    std::lock_guard lock(S().mutex);
    for (std::string line; std::getline(in, line);)
        if (ExecLocked(line) != 0)
            return -1;
    return 0;
}

FAKE_EXPORT unsigned long FakeP11_Count(const char *function)
{
    std::lock_guard lock(S().mutex);
    auto it = S().counts.find(function);
    return it == S().counts.end() ? 0 : it->second;
}

FAKE_EXPORT void FakeP11_Log(char *buffer, unsigned long size)
{
    std::lock_guard lock(S().mutex);
    if (size == 0)
        return;
    // One byte is kept for the terminator, and the start of the log is what survives: with size 5,
    // "C_Initialize" comes out as "C_In".
    const size_t n = std::min<size_t>(size - 1, S().log.size());
    std::memcpy(buffer, S().log.data(), n);
    buffer[n] = '\0';
}

FAKE_EXPORT void FakeP11_LastSetPin(char *oldPin, char *newPin, unsigned long size)
{
    std::lock_guard lock(S().mutex);
    std::snprintf(oldPin, size, "%s", S().lastOldPin.c_str());
    std::snprintf(newPin, size, "%s", S().lastNewPin.c_str());
}

FAKE_EXPORT void FakeP11_SetPinHook(void (*hook)(void *), void *context)
{
    // The context is stored before the hook, so a SetPIN that sees the new hook finds its context
    // too.
    gSetPinHookContext = context;
    gSetPinHook = hook;
}

// Lets a test make sure that a thread has reached the event wait before it goes on.
FAKE_EXPORT int FakeP11_Waiting()
{
    std::lock_guard lock(S().mutex);
    return S().waiting;
}
