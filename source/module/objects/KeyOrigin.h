#pragma once

class CP11ObjBase;

// CKA_ALWAYS_SENSITIVE and CKA_NEVER_EXTRACTABLE of a new key, as its
// history gives them: a key generated here was always sensitive when it was
// made sensitive, and never extractable when it was made non-extractable; a
// key whose value came from outside (created, imported, unwrapped) was
// neither. Keys without those attributes are left alone.
void RecordKeyOrigin(CP11ObjBase &key, bool generatedHere);
