// Plain words for the codec's status codes.
#include "jbigcodec/internal.h"

namespace jbigcodec {

std::string codecMessage(int32_t status) {
    switch (status) {
        case FLT_SUCCESS: return "success";
        // The status alone does not say whether the system or the ceiling refused the block;
        // MemoryAccount::ceilingRefused() tells them apart.
        case FLT_ERR_NOMEM: return "out of memory";
        case FLT_ERR_WRITE: return "the output cannot be written (disk full?)";
        case FLT_ERR_READ: return "the input cannot be read";
        case FLT_ERR_FORMAT: return "not a JBIG file this library reads";
        case FLT_ERR_OPEN: return "the file cannot be opened";
        case FLT_ERR_PARAM: return "the requested layers or size cannot be met";
        case FLT_ERR_CREATE: return "the output file cannot be created";
        case FLT_ERR_DATA: return "the stripe data are corrupt";
        // These last four codes go by the same names in statusName. Case labels must differ in
        // value, so a clash with an FLT_ code above would not compile.
        case ERR_TRUNCATED: return "the file ends before the image is complete";
        case ERR_ABORTED: return "the file was aborted by its writer (ABORT marker)";
        case ERR_LIMIT: return "the image is larger than the decode limits allow";
        case ERR_STOPPED: return "stopped by the caller";
        // The number is kept in the text so that a code without a case can still be identified.
        default: return "unknown status " + std::to_string(status);
    }
}

// Returns the constant's own spelling, without its namespace. A new code needs a case here and in
// codecMessage; if one is forgotten, the default hides it.
std::string statusName(int32_t code) {
    switch (code) {
        case OK: return "OK";
        case ERR_NOMEM: return "ERR_NOMEM";
        case ERR_WRITE: return "ERR_WRITE";
        case ERR_READ: return "ERR_READ";
        case ERR_FORMAT: return "ERR_FORMAT";
        case ERR_OPEN: return "ERR_OPEN";
        case ERR_PARAM: return "ERR_PARAM";
        case ERR_CREATE: return "ERR_CREATE";
        case ERR_DATA: return "ERR_DATA";
        case ERR_TRUNCATED: return "ERR_TRUNCATED";
        case ERR_ABORTED: return "ERR_ABORTED";
        case ERR_LIMIT: return "ERR_LIMIT";
        case ERR_STOPPED: return "ERR_STOPPED";
        default: return "status " + std::to_string(code);
    }
}

}  // namespace jbigcodec
