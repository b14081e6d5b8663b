/*
 * PKCS#11 v2.20 interface of the module: the standard types, constants and
 * function list, plus the module's vendor numbers.
 *
 * The standard part comes from the system's PKCS#11 header (standard names,
 * natural alignment); only what it lacks is declared here.
 */
#ifndef VARNEX_PKCS11_H
#define VARNEX_PKCS11_H

#include <p11-kit/pkcs11.h>

#ifdef __cplusplus
extern "C" {
#endif

/* RC2 parameters, absent from the system header. */
typedef CK_ULONG CK_RC2_PARAMS;
typedef CK_RC2_PARAMS *CK_RC2_PARAMS_PTR;

typedef struct CK_RC2_CBC_PARAMS {
    CK_ULONG ulEffectiveBits;
    CK_BYTE iv[8];
} CK_RC2_CBC_PARAMS;
typedef CK_RC2_CBC_PARAMS *CK_RC2_CBC_PARAMS_PTR;

typedef struct CK_RC2_MAC_GENERAL_PARAMS {
    CK_ULONG ulEffectiveBits;
    CK_ULONG ulMacLength;
} CK_RC2_MAC_GENERAL_PARAMS;
typedef CK_RC2_MAC_GENERAL_PARAMS *CK_RC2_MAC_GENERAL_PARAMS_PTR;

/* Vendor attributes. */
#define CKA_CONTAINER_NAME          (0x80455053UL)
#define CKA_KEY_FILE_INDEX          (0x80455054UL)
#define CKA_SM2_CURVE_NAME          (0x10001UL)
#define CKA_SM2_X                   (0x10002UL)
#define CKA_SM2_Y                   (0x10003UL)

/* Vendor object class. */
#define CKO_CONTAINER               (0x8043544EUL)

/* Vendor key types. */
#define CKK_SM2                     (0x10001UL)
#define CKK_VENDOR_SM2              (0x800000A2UL)
#define CKK_SSF33                   (0x80000021UL)
#define CKK_SCB2                    (0x80000028UL)

/* Vendor mechanisms. */
#define CKM_SM2_CRYPT               (0x10001UL)
#define CKM_SM2_SIGN_VERIFY         (0x10002UL)
#define CKM_SM2_SM3_CRYPT           (0x10003UL)
#define CKM_SM2_SM3_SIGN_VERIFY     (0x10004UL)
#define CKM_SM2_KEY_PAIR_GEN        (0x10009UL)
#define CKM_SSF33_KEY_GEN           (0x80000021UL)
#define CKM_SSF33_CBC               (0x80000023UL)
#define CKM_SSF33_ECB               (0x80000024UL)
#define CKM_SSF33_CBC_PAD           (0x80000025UL)
#define CKM_SCB2_KEY_GEN            (0x80000029UL)
#define CKM_SCB2_CBC                (0x8000002AUL)
#define CKM_SCB2_ECB                (0x8000002BUL)
#define CKM_SCB2_CBC_PAD            (0x8000002CUL)

/* Vendor return value: the banking token timed out waiting for the user. */
#define CKR_VENDOR_TOKEN_TIMEOUT    (0x80466F87UL)

/* The PIN that asks C_Login to collect the PIN in the module's own window:
 * two control characters and eight digits, which no user types. Built at run
 * time so that it is no string in either program. */
#define VARNEX_DIALOG_PIN_LEN 10
static inline void VarnexDialogPin(CK_UTF8CHAR out[VARNEX_DIALOG_PIN_LEN])
{
    unsigned long digits = 47190385UL;
    int i;
    out[0] = 0x1E;
    out[1] = 0x1F;
    for (i = VARNEX_DIALOG_PIN_LEN - 1; i >= 2; --i) {
        out[i] = (CK_UTF8CHAR)('0' + digits % 10);
        digits /= 10;
    }
}

#ifdef __cplusplus
}
#endif

#endif /* VARNEX_PKCS11_H */
