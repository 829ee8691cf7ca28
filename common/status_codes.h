// Status codes returned by every operation of the module.
// 1 is success; failures are negative and pass unchanged up to the kernel.
#pragma once
#include <cstdint>

enum : int32_t {
    FLT_SUCCESS = 1,
    FLT_ERR_NOMEM = -1,        // krnAlloc returned null
    FLT_ERR_WRITE = -5,        // krnWrite wrote fewer bytes than asked
    FLT_ERR_READ = -7,         // krnRead returned fewer bytes than asked, or failed
    FLT_ERR_NO_FILENAME = -8,  // the load request carries no file name
    FLT_ERR_FORMAT = -9,       // not a JBIG file that this module accepts
    FLT_ERR_OPEN = -10,        // krnOpen failed on the input file
    FLT_ERR_PARAM = -13,       // request cannot be met, missing buffer, empty input
    FLT_ERR_CREATE = -14,      // krnOpen failed on the output file
    FLT_ERR_DATA = -23,        // stripe data that cannot be decoded

    // Positive codes used inside the decoder only.
    FLT_NEED_DATA = 105,       // the parser took the whole piece and wants more
    FLT_ABORTED = 106,         // an ABORT marker was read
};
