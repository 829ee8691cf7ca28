// Placeholder until the kernel layer lands.
#include "filter/kernel_services.h"
