// The assertion library: check and raise, catch once at the outside.
#pragma once

#include "ozk/assert.h"
#include "ozk/catch.h"
#include "ozk/error.h"
#include "ozk/format.h"
#include "ozk/logging.h"
