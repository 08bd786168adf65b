// MJPEG frames of a simulated USB camera: the picture as 4:2:2 Y'CbCr, compressed with
// TurboJPEG the way a webcam's encoder hands out each frame.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace sim {

/* The camera's own JPEG quality. */
constexpr int kMjpegQuality = 90;

/*
 * Compresses a 4:2:2 picture (width x height, even width; planes: luma rows of width bytes, then
 * the U and V planes, rows of width / 2) into out, which holds capacity bytes; returns the
 * JPEG's length, 0 when it does not fit or TurboJPEG fails. Without huffmanTables the image
 * carries no DHT segment, as many webcams send their frames: it is coded with the standard
 * tables of the JPEG standard (Annex K.3), which a decoder must then be given.
 */
size_t compressMjpeg(uint8_t *out, size_t capacity, const uint8_t *planes, unsigned int width,
		     unsigned int height, bool huffmanTables = true);

} /* namespace sim */
