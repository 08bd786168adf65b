// The Huffman tables of a camera's own JPEG images: many USB cameras leave them out of every
// MJPEG frame, relying on the standard tables (JPEG standard, Annex K.3, the tables the AVI1
// MJPEG format takes for granted). Such a frame is no standalone JPEG file: most decoders,
// browsers among them, refuse it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lcam {

// The one DHT segment that holds the four standard tables (luminance and chrominance, DC and
// AC), marker included: 420 bytes.
const std::vector<uint8_t> &standardHuffmanTables();

// Where the standard tables go into an image that lacks them: the offset of its first
// start-of-scan marker when no DHT segment comes before it. 0 when the image has its tables,
// or when its segments cannot be read up to a scan (it is then left as it is).
size_t huffmanTablesInsertAt(const uint8_t *image, size_t size);

// Copies the image into out, replacing its content, with the standard tables inserted when it
// lacks them (huffmanTablesInsertAt), so that out is a standalone JPEG file.
void copyStandaloneJpeg(const uint8_t *image, size_t size, std::vector<uint8_t> &out);

} // namespace lcam
