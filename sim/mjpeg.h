// MJPEG frames of a simulated USB camera: the pattern as 4:2:2 Y'CbCr, compressed with
// TurboJPEG the way a webcam's encoder hands out each frame.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "pattern.h"

namespace sim {

/* The camera's own JPEG quality. */
constexpr int kMjpegQuality = 90;

/*
 * Compresses frame `sequence` (width x height, even width) into out, which holds capacity
 * bytes; returns the JPEG's length, 0 when it does not fit or TurboJPEG fails. Without
 * huffmanTables the image carries no DHT segment, as many webcams send their frames: it is
 * coded with the standard tables of the JPEG standard (Annex K.3), which a decoder must then
 * be given.
 */
size_t drawMjpeg(uint8_t *out, size_t capacity, unsigned int width, unsigned int height,
		 uint32_t sequence, const ToneTables &tones, const YuvMatrix &matrix,
		 bool huffmanTables = true);

} /* namespace sim */
