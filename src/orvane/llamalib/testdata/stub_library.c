/* A stand-in runtime library: one empty function for each bound symbol of the groups
   named by STUB_GROUPS. A symbol defined as a macro on the command line is exported
   under that other name, so the library lacks it. Never called. */
#include "orvane/llamalib/internal/symbols.h"

#define STUB_FUNCTION(name) void name(void) {}
STUB_GROUPS(STUB_FUNCTION)
