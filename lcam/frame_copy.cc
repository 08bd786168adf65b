// Copies out of capture buffers: YUV 4:2:0 and 4:2:2 packed into planes (limited range stretched
// to full), RGB rows packed and YUYV converted to RGB.
#include "lcam/frame_copy.h"

#include <cmath>
#include <cstring>

namespace lcam {

namespace {

bool interleaved(ChromaLayout layout)
{
	return layout == ChromaLayout::CbCr || layout == ChromaLayout::CrCb;
}

// The coefficients of YuvToRgb, times 65536: kY, kRCr, kGCb, kGCr, kBCb.
struct Coefficients {
	int32_t y, rCr, gCb, gCr, bCb;
};

const Coefficients &coefficients(const YuvToRgb &matrix)
{
	static const Coefficients rec601Full{ 65536, 91881, -22554, -46802, 116130 };
	static const Coefficients rec601Limited{ 76309, 104597, -25675, -53279, 132201 };
	static const Coefficients rec709Full{ 65536, 103206, -12276, -30679, 121609 };
	static const Coefficients rec709Limited{ 76309, 117489, -13975, -34925, 138438 };
	if (matrix.rec709)
		return matrix.fullRange ? rec709Full : rec709Limited;
	return matrix.fullRange ? rec601Full : rec601Limited;
}

inline uint8_t clampToByte(int32_t value)
{
	return static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
}

// YUYV (Y0 Cb Y1 Cr per pair of pixels) as planes: luma from every pixel, chroma from every
// chromaStep-th row (1 for 4:2:2, 2 for 4:2:0), each plane without gaps.
void packYuyvRows(const YuvPlanes &planes, uint32_t width, uint32_t height, uint8_t *out,
		  uint32_t chromaStep)
{
	const uint32_t chromaWidth = width / 2;
	const uint32_t chromaRows = height / chromaStep;
	uint8_t *cb = out + size_t(width) * height;
	uint8_t *cr = cb + size_t(chromaWidth) * chromaRows;
	const uint8_t *in = planes.data[0];
	for (uint32_t y = 0; y < height; y++, in += planes.stride[0], out += width) {
		for (uint32_t x = 0; x < width; x++)
			out[x] = in[2 * x];
		if (y % chromaStep != 0 || y / chromaStep >= chromaRows)
			continue;
		for (uint32_t x = 0; x < chromaWidth; x++) {
			cb[x] = in[4 * x + 1];
			cr[x] = in[4 * x + 3];
		}
		cb += chromaWidth;
		cr += chromaWidth;
	}
}

} // namespace

std::string yuvPlanesProblem(const YuvPlanes &planes, uint32_t width, uint32_t height)
{
	// YUYV is one plane of two bytes per pixel.
	if (planes.chroma == ChromaLayout::Packed422) {
		if (!planes.data[0])
			return "no data for plane 0";
		if (planes.stride[0] < width * 2)
			return "stride " + std::to_string(planes.stride[0]) +
			       " of plane 0 is below its " + std::to_string(width * 2) +
			       " bytes per row";
		return {};
	}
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

YuvPlanes packedYuv420Planes(const uint8_t *data, uint32_t width, uint32_t height)
{
	const uint8_t *cb = data + size_t(width) * height;
	const uint8_t *cr = cb + size_t(width / 2) * (height / 2);
	return YuvPlanes{ { data, cb, cr }, { width, width / 2, width / 2 } };
}

void packYuv420(const YuvPlanes &planes, uint32_t width, uint32_t height, uint8_t *out)
{
	const uint32_t chromaWidth = width / 2;
	const uint32_t chromaRows = height / 2;
	// YUYV, should it come here: chroma from the top row of each pair of rows, as a 4:2:0
	// frame samples it.
	if (planes.chroma == ChromaLayout::Packed422) {
		packYuyvRows(planes, width, height, out, 2);
		return;
	}

	const uint8_t *row = planes.data[0];
	for (uint32_t y = 0; y < height; y++, row += planes.stride[0], out += width)
		std::memcpy(out, row, width);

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

void packYuv422(const YuvPlanes &planes, uint32_t width, uint32_t height, uint8_t *out)
{
	packYuyvRows(planes, width, height, out, 1);
}

void stretchToFullRange(uint8_t *samples, size_t lumaBytes, size_t chromaBytes)
{
	struct Tables {
		uint8_t luma[256];
		uint8_t chroma[256];
		Tables()
		{
			for (int v = 0; v < 256; v++) {
				luma[v] =
					clampToByte(int32_t(std::lround((v - 16) * 255.0 / 219.0)));
				chroma[v] = clampToByte(
					int32_t(std::lround((v - 128) * 255.0 / 224.0 + 128.0)));
			}
		}
	};
	static const Tables tables;
	for (size_t i = 0; i < lumaBytes; i++)
		samples[i] = tables.luma[samples[i]];
	for (size_t i = lumaBytes; i < lumaBytes + chromaBytes; i++)
		samples[i] = tables.chroma[samples[i]];
}

void convertYuyvToRgb(const uint8_t *in, uint32_t stride, uint32_t width, uint32_t height,
		      const YuvToRgb &matrix, uint8_t *out)
{
	const Coefficients &k = coefficients(matrix);
	const int32_t lumaOffset = matrix.fullRange ? 0 : 16;
	for (uint32_t y = 0; y < height; y++, in += stride) {
		for (uint32_t x = 0; x < width; x++, out += 3) {
			const uint8_t *pair = in + 4 * (x / 2);
			const int32_t luma = k.y * (int32_t(in[2 * x]) - lumaOffset) + 32768;
			const int32_t cb = int32_t(pair[1]) - 128;
			const int32_t cr = int32_t(pair[3]) - 128;
			out[0] = clampToByte((luma + k.bCb * cb) >> 16);
			out[1] = clampToByte((luma + k.gCb * cb + k.gCr * cr) >> 16);
			out[2] = clampToByte((luma + k.rCr * cr) >> 16);
		}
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
