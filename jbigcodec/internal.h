// Pieces the library's files share; not installed.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/file_layout.h"
#include "common/status_codes.h"
#include "decoder/decoder_state.h"
#include "jbigcodec/jbigcodec.h"

#ifndef JBIGCODEC_VERSION
#define JBIGCODEC_VERSION "0.0.0"
#endif

namespace jbigcodec {

Status fail(int32_t code, std::string message);
// Why the kernel's module refuses this header ("" when it reads it).
std::string moduleHeaderRefusal(const uint8_t* bih);
// "not a JBIG file: 7 bytes are too few for the 20-byte header".
std::string tooShortForHeader(std::size_t size);
// Why this library cannot read a file with this header ("" when it can).
std::string readerHeaderRefusal(const uint8_t* bih);
Header headerFields(const JbigHeader& header);
std::vector<LayerSize> layerSizes(const Header& header);
// The palette segment at the start of the stripe data, or the default.
void readPalette(const uint8_t* afterHeader, std::size_t available, uint32_t planes, Palette* palette);
// The first `head` bytes of a file (all of it when smaller), the last
// `tail` bytes and the total size; the reason in the status otherwise.
Status readFileEnds(const std::string& path, std::size_t head, std::size_t tail, std::vector<uint8_t>* first,
                    std::vector<uint8_t>* last, uint64_t* size);
Status fileInfoFromParts(const uint8_t* data, std::size_t size, const uint8_t* last, std::size_t lastSize,
                         uint64_t total, FileInfo* info);
// A plain message for a codec status.
std::string codecMessage(int32_t status);

}  // namespace jbigcodec
