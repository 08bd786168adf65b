// The standard Huffman tables the engine adds to a camera's JPEG images that lack them: the
// tables are those libjpeg-turbo codes with, and an image stripped of its tables decodes to the
// same pixels once they are back.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "lcam/jpeg_huffman.h"

namespace {

constexpr int kWidth = 32;
constexpr int kHeight = 16;

// A 4:2:2 image of a gradient, as a webcam's encoder gives it; TurboJPEG codes with the
// standard tables unless asked to optimise them.
std::vector<uint8_t> encodedImage()
{
	std::vector<uint8_t> rgb(kWidth * kHeight * 3);
	for (size_t i = 0; i < rgb.size(); i++)
		rgb[i] = uint8_t(i * 7);
	tjhandle handle = tjInitCompress();
	unsigned char *jpeg = nullptr;
	unsigned long size = 0;
	EXPECT_EQ(tjCompress2(handle, rgb.data(), kWidth, 0, kHeight, TJPF_RGB, &jpeg, &size,
			      TJSAMP_422, 90, 0),
		  0);
	std::vector<uint8_t> image(jpeg, jpeg + size);
	tjFree(jpeg);
	tjDestroy(handle);
	return image;
}

// The image without its DHT segments, and their payloads (tables without marker and length)
// in the order they came.
std::vector<uint8_t> withoutTables(const std::vector<uint8_t> &image, std::vector<uint8_t> &tables)
{
	std::vector<uint8_t> out(image.begin(), image.begin() + 2);
	size_t at = 2;
	while (at + 4 <= image.size()) {
		const size_t length = (size_t(image[at + 2]) << 8) | image[at + 3];
		if (image[at + 1] == 0xda)
			break;
		if (image[at + 1] == 0xc4)
			tables.insert(tables.end(), image.begin() + at + 4,
				      image.begin() + at + 2 + length);
		else
			out.insert(out.end(), image.begin() + at, image.begin() + at + 2 + length);
		at += 2 + length;
	}
	out.insert(out.end(), image.begin() + at, image.end());
	return out;
}

std::vector<uint8_t> decoded(const std::vector<uint8_t> &image)
{
	std::vector<uint8_t> rgb(kWidth * kHeight * 3);
	tjhandle handle = tjInitDecompress();
	const int result = tjDecompress2(handle, image.data(), image.size(), rgb.data(), kWidth, 0,
					 kHeight, TJPF_RGB, 0);
	tjDestroy(handle);
	return result == 0 ? rgb : std::vector<uint8_t>{};
}

TEST(JpegHuffman, TheTablesAreThoseLibjpegCodesWith)
{
	std::vector<uint8_t> libjpegTables;
	withoutTables(encodedImage(), libjpegTables);
	const std::vector<uint8_t> &segment = lcam::standardHuffmanTables();
	ASSERT_EQ(segment.size(), 420u);
	EXPECT_EQ(segment[0], 0xff);
	EXPECT_EQ(segment[1], 0xc4);
	EXPECT_EQ((segment[2] << 8) | segment[3], 418);
	EXPECT_EQ(std::vector<uint8_t>(segment.begin() + 4, segment.end()), libjpegTables);
}

TEST(JpegHuffman, AnImageWithoutTablesGetsThemBeforeItsScanAndDecodesAsBefore)
{
	const std::vector<uint8_t> original = encodedImage();
	std::vector<uint8_t> tables;
	const std::vector<uint8_t> stripped = withoutTables(original, tables);

	std::vector<uint8_t> mended;
	lcam::copyStandaloneJpeg(stripped.data(), stripped.size(), mended);
	EXPECT_EQ(mended.size(), stripped.size() + 420);
	EXPECT_EQ(decoded(mended), decoded(original));
	EXPECT_FALSE(decoded(original).empty());
}

TEST(JpegHuffman, AnImageWithTablesOrUnreadableIsCopiedAsItIs)
{
	const std::vector<uint8_t> original = encodedImage();
	std::vector<uint8_t> truncated(original.begin(), original.begin() + 30);
	truncated[2] = 0xff;
	const std::vector<std::vector<uint8_t>> cases = {
		original,
		{ 0x12, 0x34, 0x56, 0x78 },		// no start of image
		{ 0xff, 0xd8, 0xff, 0xe0, 0x10, 0x00 }, // a segment running past the end
		truncated,
	};
	for (const std::vector<uint8_t> &image : cases) {
		std::vector<uint8_t> copy{ 1, 2, 3 };
		lcam::copyStandaloneJpeg(image.data(), image.size(), copy);
		EXPECT_EQ(copy, image);
	}
}

} // namespace
