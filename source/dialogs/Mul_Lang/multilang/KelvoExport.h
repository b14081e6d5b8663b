#pragma once

// The framework's non-window code is part of its exported interface. The
// module compiles the same code in, where its version script hides it again.
#define KELVO_API __attribute__((visibility("default")))
