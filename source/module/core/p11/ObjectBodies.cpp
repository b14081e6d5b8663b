/*
 * Answers the calls that create, change, read and search objects with a fixed code. No session or
 * object handle is looked up, so valid and invalid ones get the same answer.
 */
#include "core/p11/Impl.h"

// Not built yet: these entry points answer CKR_FUNCTION_NOT_SUPPORTED.

CK_RV ImplCreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject)
{
    (void)hSession;
    (void)pTemplate;
    (void)ulCount;
    (void)phObject;
    // The template is not read and no handle is written to phObject.
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV ImplCopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject)
{
    (void)hSession;
    (void)hObject;
    (void)pTemplate;
    (void)ulCount;
    (void)phNewObject;
    // The source object is not touched and phNewObject stays as it was.
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV ImplDestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject)
{
    (void)hSession;
    (void)hObject;
    // Nothing is removed, so the caller must not take the object as gone.
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV ImplGetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize)
{
    (void)hSession;
    (void)hObject;
    (void)pulSize;
    // The size is not written.
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV ImplGetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    (void)hSession;
    (void)hObject;
    (void)pTemplate;
    (void)ulCount;
    // The template's value lengths are not updated either, so a first call to learn the sizes
    // gives none.
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV ImplSetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    (void)hSession;
    (void)hObject;
    (void)pTemplate;
    (void)ulCount;
    // No attribute is changed, not even a part of the template.
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV ImplFindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    (void)hSession;
    (void)pTemplate;
    (void)ulCount;
    // No search is opened, so there is nothing to fetch or to close.
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV ImplFindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount)
{
    (void)hSession;
    (void)phObject;
    (void)ulMaxObjectCount;
    (void)pulObjectCount;
    // The object count is not set to zero: a loop that reads it without testing the code would use
    // an old value.
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV ImplFindObjectsFinal(CK_SESSION_HANDLE hSession)
{
    (void)hSession;
    // There is no search state to release.
    return CKR_FUNCTION_NOT_SUPPORTED;
}
