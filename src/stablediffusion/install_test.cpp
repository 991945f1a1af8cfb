#include "stablediffusion/engine.h"
