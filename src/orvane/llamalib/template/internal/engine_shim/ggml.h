// Stands in for the one macro the engine's JSON wrapper takes from the ggml headers, so
// the engine builds without them. A failed assertion there is a broken invariant of the
// JSON library, so it ends the process as the original macro would.
#pragma once

#include <cstdlib>

#define GGML_ASSERT(x)  \
  do {                  \
    if (!(x)) std::abort(); \
  } while (0)
