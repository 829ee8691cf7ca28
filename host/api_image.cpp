/*
 * Allocates a zero-filled image, setting its dimensions before rowBytes() is asked for the row
 * size.
 */
#include "host/host_api.h"

namespace host {

Image makeImage(uint32_t width, uint32_t height, uint32_t bitsPerPixel) {
    Image image;
    image.width = width;
    image.height = height;
    image.bitsPerPixel = bitsPerPixel;
    image.pixels.assign(image.rowBytes() * height, 0);
    return image;
}

}  // namespace host
