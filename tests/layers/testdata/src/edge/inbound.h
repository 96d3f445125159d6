#include "mihomo/controller.h"  // sideways
