#include "driver_interface.h"
