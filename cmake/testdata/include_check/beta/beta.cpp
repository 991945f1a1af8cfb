#include <vector>
#include "alpha/alpha.h"
  #  include "alpha/internal/detail.h"  // reaches in
