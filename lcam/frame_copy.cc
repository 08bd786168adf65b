// Packing of YUV 4:2:0 and RGB frames out of capture buffers.
#include "lcam/frame_copy.h"

#include <cstring>

namespace lcam {

namespace {

bool interleaved(ChromaLayout layout)
{
	return layout != ChromaLayout::Planar;
}

} // namespace

std::string yuvPlanesProblem(const YuvPlanes &planes, uint32_t width, uint32_t height)
{
	// Interleaved chroma is one plane of width / 2 pairs per row.
	const bool pairs = interleaved(planes.chroma);
	const unsigned int count = pairs ? 2 : 3;
	const uint32_t rowBytes[3] = { width, pairs ? width : width / 2, width / 2 };
	for (unsigned int plane = 0; plane < count; plane++) {
		if (!planes.data[plane])
			return "no data for plane " + std::to_string(plane);
		// A shorter stride would read the last row past the end of the plane.
		if (planes.stride[plane] < rowBytes[plane])
			return "stride " + std::to_string(planes.stride[plane]) + " of plane " +
			       std::to_string(plane) + " is below its " +
			       std::to_string(rowBytes[plane]) + " bytes per row";
	}
	return {};
}

void packYuv420(const YuvPlanes &planes, uint32_t width, uint32_t height, uint8_t *out)
{
	const uint8_t *row = planes.data[0];
	for (uint32_t y = 0; y < height; y++, row += planes.stride[0], out += width)
		std::memcpy(out, row, width);

	const uint32_t chromaWidth = width / 2;
	const uint32_t chromaRows = height / 2;
	if (!interleaved(planes.chroma)) {
		for (unsigned int plane = 1; plane < 3; plane++) {
			row = planes.data[plane];
			for (uint32_t y = 0; y < chromaRows; y++, row += planes.stride[plane]) {
				std::memcpy(out, row, chromaWidth);
				out += chromaWidth;
			}
		}
		return;
	}

	// NV12 pairs are Cb, Cr; NV21 pairs Cr, Cb.
	const size_t chromaBytes = size_t(chromaWidth) * chromaRows;
	uint8_t *cb = out;
	uint8_t *cr = out + chromaBytes;
	if (planes.chroma == ChromaLayout::CrCb)
		std::swap(cb, cr);
	row = planes.data[1];
	for (uint32_t y = 0; y < chromaRows; y++, row += planes.stride[1]) {
		for (uint32_t x = 0; x < chromaWidth; x++) {
			cb[x] = row[2 * x];
			cr[x] = row[2 * x + 1];
		}
		cb += chromaWidth;
		cr += chromaWidth;
	}
}

void packRgbRows(const uint8_t *in, uint32_t stride, uint32_t bytesPerPixel, uint32_t width,
		 uint32_t height, uint8_t *out)
{
	const size_t rowBytes = size_t(width) * 3;
	for (uint32_t y = 0; y < height; y++, in += stride, out += rowBytes) {
		if (bytesPerPixel == 3) {
			std::memcpy(out, in, rowBytes);
			continue;
		}
		// XRGB8888 stores B, G, R, X: the fourth byte goes.
		const uint8_t *pixel = in;
		uint8_t *to = out;
		for (uint32_t x = 0; x < width; x++, pixel += bytesPerPixel, to += 3) {
			to[0] = pixel[0];
			to[1] = pixel[1];
			to[2] = pixel[2];
		}
	}
}

} // namespace lcam
