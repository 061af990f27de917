#include <vesk/driver_interface.h>
