// host::load: fltLoad through a LoadRequest, with a line callback that
// gathers the delivered lines into whole images.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <type_traits>

#include "common/file_layout.h"
#include "common/layers.h"
#include "common/status_codes.h"
#include "filter/entry_points.h"
#include "host/host_api.h"

namespace host {

namespace {

constexpr uint32_t LOAD_CONTEXT = 0x4C4F4144;  // passed as callbackContext
constexpr uint32_t LOAD_ARG = 0x11223344;      // passed as callbackArg
constexpr uint32_t UNTOUCHED = 0xA5A5A5A5;     // bitmap fields the load must set
// Lines beyond this index are recorded but not stored (no layer is taller).
constexpr uint32_t MAX_STORED_LINE = 65535;

struct Header {
    bool valid = false;
    uint32_t d = 0, p = 1, xd = 65535, yd = 65535;
};

struct LoadState {
    const LoadOptions* options;
    LoadResult* result;
    Header header;
    std::size_t lineBytes = 0;                // bytes of each delivered line
    std::vector<uint8_t> gathered;            // lines of the image being gathered, lineBytes each
    uint32_t gatheredLines = 0;               // highest line index received + 1
    bool gathering = false;
    uint32_t pass = 0;
    int32_t previousLayer = 0;
    uint32_t wantedHeight = 0;
};

// The record the module sees, with our state behind it.
struct LoadCall {
    BitmapRecord bitmap;
    LoadState* state;
};
static_assert(std::is_standard_layout_v<LoadCall>);

Header readHeader(const std::string& name) {
    uint8_t bytes[BIH_SIZE];
    std::size_t got = 0;
    if (name.rfind("mem:", 0) == 0) {
        std::vector<uint8_t> file = memoryFile(name);
        got = std::min<std::size_t>(file.size(), sizeof bytes);
        if (got) std::memcpy(bytes, file.data(), got);
    } else {
        std::ifstream in(name, std::ios::binary);
        in.read(reinterpret_cast<char*>(bytes), sizeof bytes);
        got = std::size_t(in.gcount());
    }
    Header h;
    if (got < sizeof bytes) return h;
    const JbigHeader bih = fltParseHeader(bytes);
    h.valid = true;
    h.d = bih.d;
    h.p = bih.planes;
    h.xd = bih.xd;
    h.yd = bih.yd;
    return h;
}

// The layer the decoder stops at for a bitmap of this height.
int32_t targetLayer(const Header& h, uint32_t wantedHeight, int32_t top) {
    if (top == 0) return 0;
    int32_t n = std::clamp(fltHalvings(h.yd, wantedHeight), 0, top);
    return top - n;
}

// Turns the gathered lines into an image of the layer they belong to: the
// layer whose height is the number of lines, not below the previous image's
// layer. Where several layers share that height the pass decides: the final
// pass is the target layer, PASS_LOWEST is layer 0, and an earlier image
// lies above the one before it.
void finishImage(LoadState& s, bool complete) {
    if (!s.gathering) return;
    s.gathering = false;
    const uint32_t count = s.gatheredLines;
    const Header& h = s.header;
    const int32_t top = int32_t(std::min<uint32_t>(h.d, 255));
    auto height = [&](int32_t d) { return fltCeilHalf(h.yd, uint8_t(top - d)); };
    const bool finalPass = s.pass == PASS_FINAL || s.pass == PASS_FINAL_OF_SEVERAL;
    const int32_t target = targetLayer(h, s.wantedHeight, top);
    const int32_t from = s.result->images.empty() ? 0 : std::min(s.previousLayer + 1, top);
    int32_t layer = -1;
    if (finalPass && target >= s.previousLayer && height(target) == count) layer = target;
    if (layer < 0 && s.pass == PASS_LOWEST && s.previousLayer == 0 && height(0) == count) layer = 0;
    for (int32_t d = from; d <= top && layer < 0; ++d)
        if (height(d) == count) layer = d;
    for (int32_t d = s.previousLayer; d < from && layer < 0; ++d)
        if (height(d) == count) layer = d;
    if (layer < 0) {
        // A partial image: the target layer when it is the final pass,
        // otherwise the lowest layer at least this tall.
        layer = top;
        if (finalPass && target >= s.previousLayer && height(target) >= count) {
            layer = target;
        } else {
            for (int32_t d = s.previousLayer; d <= top; ++d)
                if (height(d) >= count) {
                    layer = d;
                    break;
                }
        }
    }
    s.previousLayer = layer;
    Image image = makeImage(fltCeilHalf(h.xd, uint8_t(top - layer)), count, std::max<uint32_t>(h.p, 1));
    const std::size_t copy = std::min(image.rowBytes(), s.lineBytes);
    for (uint32_t y = 0; copy != 0 && y < count; ++y)
        std::memcpy(image.row(y), s.gathered.data() + std::size_t(y) * s.lineBytes, copy);
    s.gathered.clear();
    s.gatheredLines = 0;
    if (complete && s.options->onImage) s.options->onImage(image, s.pass);
    s.result->images.push_back(std::move(image));
    s.result->passes.push_back(s.pass);
}

int32_t KRN_CALL onLine(uint32_t context, BitmapRecord* bitmap, const uint8_t* line, uint32_t flags,
                        uint32_t index, uint32_t lineCount, uint32_t arg) {
    LoadState& s = *reinterpret_cast<LoadCall*>(bitmap)->state;
    LoadResult& r = *s.result;
    if (context != LOAD_CONTEXT || arg != LOAD_ARG || lineCount != 1 || !line) ++r.badCallbackArgs;
    r.lines.push_back(DeliveredLine{flags, index});
    const bool firstImage = r.images.empty();
    if ((flags & LINE_FIRST) != 0) finishImage(s, false);
    if (!s.gathering) {
        s.gathering = true;
        s.pass = flags & 3;
    }
    if (line && index <= MAX_STORED_LINE) {
        if (s.gatheredLines <= index) {
            s.gatheredLines = index + 1;
            s.gathered.resize(std::size_t(s.gatheredLines) * s.lineBytes, 0);  // lines skipped stay zero
        }
        if (s.lineBytes) std::memcpy(s.gathered.data() + std::size_t(index) * s.lineBytes, line, s.lineBytes);
    }
    if ((flags & LINE_LAST) != 0) finishImage(s, true);
    if (firstImage && s.options->stopAtLine >= 0 && int64_t(index) == s.options->stopAtLine)
        return s.options->stopStatus;
    return 1;
}

}  // namespace

LoadResult load(const std::string& name, const LoadOptions& options) {
    LoadResult result;
    LoadState state;
    state.options = &options;
    state.result = &result;
    state.header = readHeader(name);

    LoadCall call{};
    call.state = &state;
    BitmapRecord& bitmap = call.bitmap;
    const bool ownSize = options.wantedWidth == 0 && options.wantedHeight == 0;
    bitmap.width = ownSize ? state.header.xd : options.wantedWidth;
    bitmap.height = ownSize ? state.header.yd : options.wantedHeight;
    bitmap.paletteCount = 0;
    bitmap.palette = nullptr;
    bitmap.prepareFlag = UNTOUCHED;
    bitmap.flagByte = UNTOUCHED;
    const std::size_t planes = std::min<uint32_t>(std::max<uint32_t>(state.header.p, 1), 32);
    state.wantedHeight = bitmap.height;
    state.lineBytes = planes * ((std::size_t(bitmap.width) + 7) / 8);

    LoadRequest request{};
    request.fileName = name.c_str();
    request.bitmap = &bitmap;
    request.lineCallback = &onLine;
    request.callbackArg = LOAD_ARG;
    request.layerLimit = options.layerLimit;
    request.callbackContext = LOAD_CONTEXT;
    result.status = fltLoad(&request);
    finishImage(state, false);

    result.paletteCount = bitmap.paletteCount;
    result.palette = bitmap.palette;
    result.flagByte = bitmap.flagByte;
    result.prepareFlag = bitmap.prepareFlag;
    if (!result.images.empty()) {
        Image& last = result.images.back();
        last.flagByte = bitmap.flagByte;
        if (const Palette* p = palette(bitmap.palette)) last.palette = p->entries;
    }
    return result;
}

LoadResult loadBytes(const std::vector<uint8_t>& bytes, const LoadOptions& options) {
    static std::atomic<uint64_t> serial{0};
    const std::string name = "mem:load-" + std::to_string(++serial);
    addMemoryFile(name, bytes);
    LoadResult result = load(name, options);
    removeMemoryFile(name);
    return result;
}

}  // namespace host
