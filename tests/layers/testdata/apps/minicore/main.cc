#include "core/error.h"
#include "store/store.h"
