// A program built against an installed fltjbig: stores a small image as a
// JBIG file in memory, reads it back and compares.
#include <cstdio>

#include "common/status_codes.h"
#include "host/host_api.h"

int main() {
    host::Image image = host::makeImage(64, 48, 1);
    // Checkerboard of tiles 4 wide and 3 high, the leftmost pixel in a byte's top bit: at x = 4, y
    // = 0 the sum is 1, so 0x80 >> 4 = 0x08 is set in byte 0.
    for (uint32_t y = 0; y < image.height; ++y)
        for (uint32_t x = 0; x < image.width; ++x)
            if ((x / 4 + y / 3) % 2) image.row(y)[x / 8] |= uint8_t(0x80u >> (x % 8));
    std::vector<uint8_t> bytes;
    host::SaveOptions save;
    save.layerCount = 2;
    save.targetSize = {image.width, image.height};
    const host::SaveResult saved = host::saveBytes(image, &bytes, save);
    if (saved.status != FLT_SUCCESS) {
        std::printf("save failed: %s\n", host::statusMessage(saved.status).c_str());
        return 1;
    }
    const host::LoadResult loaded = host::loadBytes(bytes);
    // The last image delivered must equal the source in its pixel data, although the file was
    // stored with two layers.
    if (loaded.status != FLT_SUCCESS || loaded.images.empty() || loaded.images.back().pixels != image.pixels) {
        std::printf("load failed or differs: %s\n", host::statusMessage(loaded.status).c_str());
        return 1;
    }
    // Both counters must be back at zero while saved and loaded are still in scope.
    if (host::account().liveBlocks != 0 || host::openHandles() != 0) {
        std::printf("module left memory or files behind\n");
        return 1;
    }
    std::printf("consumer: %zu bytes, round trip ok\n", bytes.size());
    return 0;
}
