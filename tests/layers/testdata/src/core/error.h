#include "model/model.h"  // upward
