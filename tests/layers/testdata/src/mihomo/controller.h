#include "model/model.h"
#include "edge/inbound.h"  // upward
