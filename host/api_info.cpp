// host::info and host::dimensions: fltInfo and fltEnumDimensions through
// their request records, as the kernel calls them.
#include "common/status_codes.h"
#include "filter/entry_points.h"
#include "filter/kernel_services.h"
#include "host/host_api.h"

namespace host {

namespace {
// A larger count is still reported by dimensions(), but then no sizes are copied.
constexpr int32_t MAX_LAYERS = 256;
}

// The requested size is read back from the request after the call, so a change made there shows in
// the result. A file that cannot be opened returns early, with the module not called and nothing
// to close.
InfoResult info(const std::string& name, uint32_t requestedWidth, uint32_t requestedHeight) {
    InfoResult result;
    const KrnFile file = krnOpen(name.c_str(), KRN_OPEN_READ, KRN_MODE_READ);
    if (file < 0) {
        result.status = FLT_ERR_OPEN;
        return result;
    }
    InfoRequest request{};
    request.fileHandle = file;
    request.info = &result.info;
    request.requestedWidth = requestedWidth;
    request.requestedHeight = requestedHeight;
    result.status = fltInfo(&request);
    result.requestedWidthAfter = request.requestedWidth;
    result.requestedHeightAfter = request.requestedHeight;
    krnClose(file);
    return result;
}

DimensionsResult dimensions(const std::string& name) {
    DimensionsResult result;
    std::vector<SizePair> sizes(MAX_LAYERS, SizePair{0, 0});
    // Starts at -1 so that a call which leaves the count alone can be told from one that sets it
    // to 0; neither copies sizes.
    int32_t count = -1;
    DimensionRequest request{};
    request.fileName = name.c_str();
    request.sizes = sizes.data();
    request.count = &count;
    result.status = fltEnumDimensions(&request);
    result.count = count;
    if (result.status == FLT_SUCCESS && count > 0 && count <= MAX_LAYERS)
        result.sizes.assign(sizes.begin(), sizes.begin() + count);
    return result;
}

}  // namespace host
