// The platform library's C++ projection: strings, errors, objects and boxes, date conversions,
// vectors, activation and application data, asynchronous operations.
#pragma once

#include "Platform/String.h"
#include "Platform/Error.h"
#include "Platform/Object.h"
#include "Platform/Time.h"
#include "Platform/ToObject.h"
#include "Platform/Vector.h"
#include "Platform/Runtime.h"
#include "Platform/Async.h"
