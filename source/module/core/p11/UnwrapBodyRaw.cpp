// The raw form: one RSA block, decrypted without padding, is the value of a
// secret key made from the caller's template.
#include "core/p11/UnwrapBody.h"
#include "session/CSession.h"
#include "slots/CSlot.h"

CK_RV UnwrapRawSecret(const UnwrapRequest &request)
{
    UnwrapDecryption decryption(request);
    CK_RV rv = decryption.Begin();
    SecureBuffer value;
    if (rv == CKR_OK)
        rv = UnwrapDecrypt(request, request.data, request.length, &value);
    if (rv == CKR_OK)
        rv = CheckTemplateClass(request.pTemplate, request.count, {CKO_SECRET_KEY});
    if (rv != CKR_OK)
        return rv;
    // With the session: a key the caller's template makes a session object
    // ends with it.
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    rv = request.slot->CreateObject(request.pTemplate, request.count, &key, request.session);
    if (rv != CKR_OK)
        return rv;
    *request.key = key;
    const CK_ATTRIBUTE entry = UnwrapEntry(CKA_VALUE, value);
    return request.session->SetAttributeValue(key, &entry, 1);
}
