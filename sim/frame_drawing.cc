// Draws one frame of a stream of the simulated camera into its buffer, in the stream's pixel
// format, layout and colour space.
#include "frame_drawing.h"

#include <libcamera/color_space.h>

#include "mjpeg.h"

namespace sim {

using namespace libcamera;

size_t drawFrame(const StreamConfiguration &cfg, const FrameLayout &layout, uint8_t *data,
		 uint32_t sequence, const ToneTables &tones, const Flips &flips, bool huffmanTables)
{
	const FormatInfo *info = formatInfo(cfg.pixelFormat);
	if (!info || !data)
		return 0;
	unsigned int width = cfg.size.width;
	unsigned int height = cfg.size.height;
	if (isRawFormat(cfg.pixelFormat)) {
		drawRawBggr(data, width, height, layout.stride, info->bitDepth,
			    info->family == FormatFamily::RawBayerCsi2Packed, flips);
		return layout.frameSize;
	}
	if (info->family == FormatFamily::Rgb) {
		drawRgb(data, width, height, layout.stride, info->rgb, sequence, tones, flips);
		return layout.frameSize;
	}

	/* A JPEG file is BT.601 full range (JFIF) whatever the V4L2 colour space says. */
	if (info->family == FormatFamily::Compressed)
		return drawMjpeg(data, layout.frameSize, width, height, sequence, tones,
				 yuvMatrix(false, true), huffmanTables);
	ColorSpace space = cfg.colorSpace.value_or(ColorSpace::Sycc);
	bool rec709 = space.ycbcrEncoding == ColorSpace::YcbcrEncoding::Rec709;
	const YuvMatrix &matrix = yuvMatrix(rec709, space.range == ColorSpace::Range::Full);
	YuvPlanes planes{};
	planes.y = data + layout.planes[0].offset;
	planes.yStride = layout.planes[0].stride;
	planes.yStep = 1;
	switch (info->family) {
	case FormatFamily::YuvPlanar420:
		planes.u = data + layout.planes[1].offset;
		planes.v = data + layout.planes[2].offset;
		planes.cStride = layout.planes[1].stride;
		planes.cStep = 1;
		planes.chromaRows = 2;
		break;
	case FormatFamily::YuvSemiPlanar420: {
		uint8_t *chroma = data + layout.planes[1].offset;
		planes.u = info->vFirst ? chroma + 1 : chroma;
		planes.v = info->vFirst ? chroma : chroma + 1;
		planes.cStride = layout.planes[1].stride;
		planes.cStep = 2;
		planes.chromaRows = 2;
		break;
	}
	default: /* YuvPacked422: Y0 U Y1 V */
		planes.yStep = 2;
		planes.u = planes.y + 1;
		planes.v = planes.y + 3;
		planes.cStride = planes.yStride;
		planes.cStep = 4;
		planes.chromaRows = 1;
		break;
	}
	drawYuv(planes, width, height, sequence, tones, matrix, flips);
	return layout.frameSize;
}

} /* namespace sim */
