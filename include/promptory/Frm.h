/*
 * C interface of the dialog framework, used by the module's dialog bridge.
 * Each function runs its window on the application's GUI thread (blocking a
 * calling thread until it is done) and returns 0, or 15 when the user
 * cancelled. A host without a display gets 15 from the PIN windows.
 */
#ifndef PROMPTORY_FRM_H
#define PROMPTORY_FRM_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FRM_RESULT_OK 0
#define FRM_RESULT_CANCEL 15

/* FrmAlert flags */
#define FRM_ALERT_PIN_LOCKED 1
#define FRM_ALERT_WRONG_PIN 2

typedef int (*FrmVerifyPinCallBack)(void *args, char *userPin, unsigned long pinLength);
typedef int (*FrmChangeUPinCallBack)(void *args, char *oldPin, char *newPin);

int FrmVerifyPin(int slotId, long langId, FrmVerifyPinCallBack cb, void *args, char *userPin, size_t len);
int FrmChangeUPin(int slotId, long langId, FrmChangeUPinCallBack cb, void *args, char *oldPin, char *newPin);
int FrmInitChangeUPin(int slotId, long langId, FrmChangeUPinCallBack cb, void *args, char *oldPin, char *newPin);
int FrmSetPin(int slotId, long langId, char *newPin);
int FrmPressConfirm(const char *msg, int slotId, long langId);
int FrmTransInfo(int slotId, long langId, const char *utf8Info);
int FrmWaitControll(const char *msg, int slotId, long langId);
int FrmAlert(int slotId, int flag, int retryTimes);
int FrmCloseWindow(int slotId);
/* 1 on the thread where the framework runs its windows, else 0. */
int FrmIsGuiThread(void);

#ifdef __cplusplus
}
#endif

#endif /* PROMPTORY_FRM_H */
