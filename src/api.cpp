#include "src/api.h"
