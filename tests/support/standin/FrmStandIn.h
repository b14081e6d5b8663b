#pragma once

// Test controls of the scripted stand-in for the dialog framework (built as
// libPromptory.so in a directory of its own). Besides the framework's C
// interface it exports these, for tests to look up with dlsym.
//
// Script: one step a line, taken in order by the PIN windows as they run:
//   pin TEXT          type TEXT into the PIN-entry window and press OK
//   change OLD NEW    type the old and new PIN into the change window, OK
//   setpin TEXT       the set-PIN window's new PIN
//   cancel            press Cancel
//   ack               acknowledge the locked alert (the window ends, 0)
//   hold              leave the window up, untouched, until a resume
// After typing, the window waits for an alert, a close or a resume. A PIN
// window with no step left is cancelled. The script is read from the file
// named by VARNEX_STANDIN_SCRIPT on first use, or set with
// FrmStandInSetScript. Every call and event is logged, one line each
// ("call slot= lang= thread=gui|other depth=N", then "FrmPressConfirm
// title=TEXT" for the press window); with VARNEX_STANDIN_LOG
// set the lines are appended to that file too.

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*FrmStandInSetScriptFn)(const char *script);
typedef size_t (*FrmStandInReadLogFn)(char *out, size_t capacity);
typedef void (*FrmStandInRunOnGuiFn)(void (*job)(void *), void *arg);
typedef void (*FrmStandInResumeFn)(void);
typedef size_t (*FrmStandInCountFn)(void);

// Replaces the script and clears the log.
void FrmStandInSetScript(const char *script);
// The log so far, zero-terminated; returns the length it needs.
size_t FrmStandInReadLog(char *out, size_t capacity);
// Runs job(arg) on the stand-in's GUI thread and waits for its end.
void FrmStandInRunOnGui(void (*job)(void *), void *arg);
// Lets a PIN window that waits after typing go on to its next step.
void FrmStandInResume(void);
// Windows on the open-dialog stack; calls entered whose window is not up.
size_t FrmStandInDepth(void);
size_t FrmStandInOpening(void);

#ifdef __cplusplus
}
#endif
