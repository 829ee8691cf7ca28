// The save entry point's inner form, with extra BIH options for tests.
#pragma once
#include <cstdint>

#include "filter/kernel_records.h"

// fltSave with `extraOptions` added to the coding options after the set-up.
// fltSave passes 0; only tests pass OPT_DPON, to encode with deterministic
// prediction and the derived table although the tables are not the
// standard's (see tables/jbig_tables.h).
int32_t fltSaveWithOptions(SaveRequest* request, uint8_t extraOptions);
