// The feedback mail has no Qt in it and lives in the core; the program's entry point reaches it
// through this header.
#pragma once

#include "core/feedback.h"
