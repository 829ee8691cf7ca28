// Short messages for the module's status codes.
#include "common/status_codes.h"
#include "host/host_api.h"

namespace host {

// A status without a case here keeps its decimal number in the text, so that it can still be
// identified. The case values must stay distinct or the switch does not compile.
std::string statusMessage(int32_t status) {
    switch (status) {
        case FLT_SUCCESS: return "success";
        case FLT_ERR_NOMEM: return "out of memory";
        case FLT_ERR_WRITE: return "cannot write the output file (disk full?)";
        case FLT_ERR_READ: return "file ends too early or cannot be read";
        case FLT_ERR_NO_FILENAME: return "no file name given";
        case FLT_ERR_FORMAT: return "not a JBIG file this module accepts";
        case FLT_ERR_OPEN: return "cannot open the file";
        case FLT_ERR_PARAM: return "the requested layers or size cannot be met";
        case FLT_ERR_CREATE: return "cannot create the output file";
        case FLT_ERR_DATA: return "corrupt stripe data";
        // Zero is what a callback may return to stop the work, so it is not worded as an error.
        case 0: return "stopped by the kernel";
        default: return "unknown status " + std::to_string(status);
    }
}

}  // namespace host
