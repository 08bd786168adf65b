// Draws one frame of a stream of the simulated camera into its buffer, in the stream's pixel
// format, layout and colour space.
#include "frame_drawing.h"

#include <vector>

#include <libcamera/color_space.h>

#include "mjpeg.h"

namespace sim {

using namespace libcamera;

// Returns the number of bytes the picture takes in data: the layout's frame size for uncompressed
// formats, or whatever compressMjpeg() gives for MJPEG. An unknown format, a raw one or a null
// buffer gives 0 before anything is drawn.
size_t drawFrame(const StreamConfiguration &cfg, const FrameLayout &layout, uint8_t *data,
		 uint32_t sequence, StreamCanvas &canvas, const FrameLook &look, const Flips &flips,
		 bool huffmanTables)
{
	const FormatInfo *info = formatInfo(cfg.pixelFormat);
	if (!info || !data || isRawFormat(cfg.pixelFormat))
		return 0;
	unsigned int width = cfg.size.width;
	unsigned int height = cfg.size.height;
	FrameFormat format;
	format.bytes = layout.frameSize;
	if (info->family == FormatFamily::Rgb) {
		format.order = info->rgb;
		format.stride = layout.stride;
		canvas.draw(data, format, width, height, sequence, look, flips);
		return layout.frameSize;
	}

	format.rgb = false;
	format.y = layout.planes[0].offset;
	format.yStride = layout.planes[0].stride;
	if (info->family == FormatFamily::Compressed) {
		/* A JPEG file is BT.601 full range (JFIF) whatever the V4L2 colour space says. */
		const unsigned int chromaWidth = width / 2;
		// Scratch kept between calls, so a stream of constant size does not reallocate it each
		// frame; one per thread, so threads drawing at once do not share it.
		thread_local std::vector<uint8_t> planes;
		// Planar 4:2:2, chroma at half width but full height: 640x480 puts U at 307200 and V at
		// 460800, 614400 bytes in all.
		planes.resize(size_t(width) * height + 2 * size_t(chromaWidth) * height);
		format.y = 0;
		format.yStride = width;
		format.u = size_t(width) * height;
		format.v = format.u + size_t(chromaWidth) * height;
		format.cStride = chromaWidth;
		format.chromaRows = 1;
		format.matrix = yuvMatrix(false, true);
		format.bytes = planes.size();
		canvas.draw(planes.data(), format, width, height, sequence, look, {});
		return compressMjpeg(data, layout.frameSize, planes.data(), width, height,
				     huffmanTables);
	}
	// Without a colour space the stream is drawn as sYCC, which means BT.601 encoding at full
	// range.
	ColorSpace space = cfg.colorSpace.value_or(ColorSpace::Sycc);
	bool rec709 = space.ycbcrEncoding == ColorSpace::YcbcrEncoding::Rec709;
	format.matrix = yuvMatrix(rec709, space.range == ColorSpace::Range::Full);
	switch (info->family) {
	case FormatFamily::YuvPlanar420:
		format.u = layout.planes[1].offset;
		format.v = layout.planes[2].offset;
		format.cStride = layout.planes[1].stride;
		break;
	case FormatFamily::YuvSemiPlanar420:
		// U and V alternate in the second plane, so they start one byte apart and each steps by
		// two; vFirst swaps which leads.
		format.u = layout.planes[1].offset + (info->vFirst ? 1 : 0);
		format.v = layout.planes[1].offset + (info->vFirst ? 0 : 1);
		format.cStride = layout.planes[1].stride;
		format.cStep = 2;
		break;
	default: /* YuvPacked422: Y0 U Y1 V */
		format.yStep = 2;
		format.u = format.y + 1;
		// Four bytes hold two pixels: with y at 0, luma lies at 0 and 2, U at 1, V at 3, and the
		// next U at 5.
		format.v = format.y + 3;
		format.cStride = format.yStride;
		format.cStep = 4;
		format.chromaRows = 1;
		break;
	}
	canvas.draw(data, format, width, height, sequence, look, flips);
	return layout.frameSize;
}

RawFormat rawFormat(const StreamConfiguration &cfg, const FrameLayout &layout)
{
	RawFormat format;
	format.width = cfg.size.width;
	format.height = cfg.size.height;
	format.stride = layout.stride;
	// For an unknown pixel format the bit depth and packing keep RawFormat's defaults.
	if (const FormatInfo *info = formatInfo(cfg.pixelFormat)) {
		format.bitDepth = info->bitDepth;
		format.csi2Packed = info->family == FormatFamily::RawBayerCsi2Packed;
	}
	return format;
}

} /* namespace sim */
