// The device seams live in the engine; this header keeps older includes working.
#pragma once

#include "engine/device_connection.h"
