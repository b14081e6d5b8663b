#pragma once

// Control entry points of the scripted fake PKCS#11 module (libfake_p11.so).
// Script lines, one per call or one per line of a script file:
//   slot ID                      a slot, without a token
//   token ID LABEL...            a recognised token in slot ID (label to the end of the line)
//   unrecognised ID              a token whose information cannot be read
//   flags ID HEX                 token flags of slot ID
//   cert ID CKA_ID_HEX DER_HEX   a certificate object on the token
//   pubkey ID CKA_ID_HEX 0|1     a public key with that CKA_ENCRYPT
//   retries N                    tries left that E_GetPinRetryCount reports
//   stateword ID HEX8            the 4 state-word bytes of slot ID
//   rv FUNCTION HEX              FUNCTION's next results are HEX (C_Initialize2 is the second C_Initialize;
//                                C_FindObjectsInit.pubkey the key searches only)
//   event ID CODE                queues a slot event for both waits
//   eventsend HEX                once the queue is empty the waits answer HEX instead of blocking
//   remove ID                    the token of slot ID is gone (its slot stays)
//   clear                        back to no slots and no results
extern "C" {
int FakeP11_Exec(const char *line);
int FakeP11_LoadScript(const char *path);
unsigned long FakeP11_Count(const char *function);
// The calls so far, one name per line (into buffer, cut at size).
void FakeP11_Log(char *buffer, unsigned long size);
// The PINs of the last C_SetPIN.
void FakeP11_LastSetPin(char *oldPin, char *newPin, unsigned long size);
// Runs hook(context) once, inside the next C_SetPIN before it answers.
void FakeP11_SetPinHook(void (*hook)(void *), void *context);
// True while a thread is blocked in one of the waits.
int FakeP11_Waiting();
}
