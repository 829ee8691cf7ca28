// The module's exported entry points. Each takes one request record and
// returns a signed status (common/status_codes.h).
#pragma once
#include <cstdint>

#include "filter/kernel_records.h"

#if defined(_WIN32)
#define FLT_EXPORT __declspec(dllexport)
#else
#define FLT_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {
FLT_EXPORT int32_t FLT_CALL fltInfo(InfoRequest* request);
FLT_EXPORT int32_t FLT_CALL fltEnumDimensions(DimensionRequest* request);
FLT_EXPORT int32_t FLT_CALL fltLoad(LoadRequest* request);
FLT_EXPORT int32_t FLT_CALL fltSave(SaveRequest* request);
FLT_EXPORT int32_t FLT_CALL DllMain(void* module, uint32_t reason, void* reserved);
}
