#pragma once

#include "pkcs11/varnex_pkcs11.h"

// Session handles are a per-process counter combined with this mask, so a
// handle never looks like a small number and a closed session's handle is
// never handed out again. Session objects carry their session's handle as
// owner mark, MaskHandle(0) when no session made them.
inline constexpr CK_ULONG kSessionHandleMask = 0x2F6B0000UL;

constexpr CK_ULONG MaskHandle(CK_ULONG value) { return value ^ kSessionHandleMask; }
