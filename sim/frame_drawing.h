// Draws one frame of a stream of the simulated camera into its buffer, in the stream's pixel
// format, layout and colour space.
#pragma once

#include <stdint.h>

#include <libcamera/stream.h>

#include "frame_layout.h"
#include "raw_canvas.h"
#include "stream_canvas.h"

namespace sim {

/*
 * Draws frame `sequence` of the processed stream configured as cfg into data (laid out as
 * layout): the test card as canvas shows it with look. Y'CbCr formats follow the configuration's
 * colour space (BT.601 or BT.709, full or limited range); MJPEG frames are the picture as BT.601
 * full-range Y'CbCr at 4:2:2 (a JPEG file's own colour space, whatever the stream reports),
 * compressed, without DHT segments unless huffmanTables. The picture is mirrored as flips say
 * (MJPEG comes from USB cameras, which do not flip). Returns the bytes of the image: a JPEG's
 * length, the frame size otherwise (0 when nothing could be drawn, a raw format among them:
 * RawCanvas draws those).
 */
size_t drawFrame(const libcamera::StreamConfiguration &cfg, const FrameLayout &layout,
		 uint8_t *data, uint32_t sequence, StreamCanvas &canvas, const FrameLook &look,
		 const Flips &flips = {}, bool huffmanTables = true);

/* How a raw stream configured as cfg (laid out as layout) stores its samples. */
RawFormat rawFormat(const libcamera::StreamConfiguration &cfg, const FrameLayout &layout);

} /* namespace sim */
