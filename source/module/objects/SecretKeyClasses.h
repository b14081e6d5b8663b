#pragma once

// The secret key classes, one per key type.
#include "objects/C3DESKeyObj.h"
#include "objects/CAESKeyObj.h"
#include "objects/CDESKeyObj.h"
#include "objects/CGenericSKObj.h"
#include "objects/CRC2KeyObj.h"
#include "objects/CRC4KeyObj.h"
#include "objects/CTokenCipherKeyObj.h"
