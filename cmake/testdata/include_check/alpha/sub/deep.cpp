#include "alpha/internal/detail.h"
