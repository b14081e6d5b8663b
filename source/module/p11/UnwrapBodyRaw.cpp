// The raw form: one RSA block, decrypted without padding, is the value of a
// secret key made from the caller's template.
#include <vector>

#include "p11/UnwrapBody.h"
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
    // The key is made with its value, which a caller's C_SetAttributeValue
    // could not give it afterwards; a CKA_VALUE of the caller's gives way to
    // the decrypted one. With the session: a key the caller's template makes
    // a session object ends with it.
    std::vector<CK_ATTRIBUTE> keyTemplate;
    keyTemplate.reserve(request.count + 1);
    for (CK_ULONG i = 0; i < request.count; ++i)
        if (request.pTemplate[i].type != CKA_VALUE)
            keyTemplate.push_back(request.pTemplate[i]);
    keyTemplate.push_back(UnwrapEntry(CKA_VALUE, value));
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    rv = request.slot->CreateObject(keyTemplate.data(), keyTemplate.size(), &key, request.session);
    if (rv != CKR_OK)
        return rv;
    *request.key = key;
    return CKR_OK;
}
