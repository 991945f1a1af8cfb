#include "alphabet/internal/x.h"
