// MJPEG frames of a simulated USB camera: the picture as 4:2:2 Y'CbCr, compressed with
// TurboJPEG the way a webcam's encoder hands out each frame.
#include "mjpeg.h"

#include <memory>
#include <string.h>

#include <turbojpeg.h>

namespace sim {

namespace {

struct Compressor {
	Compressor() : handle(tjInitCompress()) {}
	~Compressor()
	{
		if (handle)
			tjDestroy(handle);
	}
	tjhandle handle;
};

/*
 * Removes the DHT segments ahead of the scan, in place; returns the new length. TurboJPEG
 * codes with the standard tables unless asked to optimise them, so the image stays what a
 * decoder given those tables reads.
 */
size_t withoutHuffmanTables(uint8_t *jpeg, size_t length)
{
	size_t at = 2;
	while (at + 4 <= length && jpeg[at] == 0xff) {
		const uint8_t marker = jpeg[at + 1];
		const size_t segment = 2 + ((size_t(jpeg[at + 2]) << 8) | jpeg[at + 3]);
		if (marker == 0xda || at + segment > length)
			break;
		if (marker == 0xc4) {
			memmove(jpeg + at, jpeg + at + segment, length - at - segment);
			length -= segment;
			continue;
		}
		at += segment;
	}
	return length;
}

} /* namespace */

size_t compressMjpeg(uint8_t *out, size_t capacity, const uint8_t *planes, unsigned int width,
		     unsigned int height, bool huffmanTables)
{
	/* One compressor per thread that draws: the camera threads and the allocating one. */
	thread_local Compressor compressor;
	if (!compressor.handle || !out || width < 2 || height < 1)
		return 0;

	const unsigned int chromaWidth = width / 2;
	const unsigned char *sources[3] = { planes, planes + size_t(width) * height,
					    planes + size_t(width) * height +
						    size_t(chromaWidth) * height };
	int strides[3] = { int(width), int(chromaWidth), int(chromaWidth) };
	unsigned char *jpeg = out;
	unsigned long length = capacity;
	if (tjCompressFromYUVPlanes(compressor.handle, sources, int(width), strides, int(height),
				    TJSAMP_422, &jpeg, &length, kMjpegQuality,
				    TJFLAG_NOREALLOC | TJFLAG_FASTDCT) != 0)
		return 0;
	return huffmanTables ? length : withoutHuffmanTables(out, length);
}

} /* namespace sim */
