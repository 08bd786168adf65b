// Where a frame's image lies in its mapped planes, one function per layout of its pixels.
#include "lcam/image_layout.h"

namespace lcam {

namespace {

// Bytes a plane must hold for rows rows of rowBytes bytes each, stride bytes apart.
uint64_t planeSpan(uint64_t stride, uint64_t rowBytes, uint64_t rows)
{
	return rows == 0 ? 0 : stride * (rows - 1) + rowBytes;
}

// Rows of rowBytes bytes in the first plane, at the layout's stride (rowBytes when it gives
// none): sets the image's first plane and stride, and tells whether every row fits.
bool rowsInFirstPlane(const std::vector<MappedPlane> &planes, const StreamLayout &layout,
		      uint64_t rowBytes, ImageLayout &image)
{
	const uint64_t stride = layout.stride ? layout.stride : rowBytes;
	image.planes[0] = planes[0].data;
	image.strides[0] = static_cast<uint32_t>(stride);
	return stride >= rowBytes && planes[0].length >= planeSpan(stride, rowBytes, layout.height);
}

// The image if it fits, nothing otherwise; its first byte is the first plane's.
std::optional<ImageLayout> fitting(ImageLayout image, const std::vector<MappedPlane> &planes,
				   bool fits)
{
	if (!fits)
		return std::nullopt;
	image.data = planes[0].data;
	return image;
}

} // namespace

std::optional<ImageLayout> compressedImage(const std::vector<MappedPlane> &planes)
{
	ImageLayout image;
	image.planes[0] = planes[0].data;
	image.compressed = true;
	image.length = planes[0].length;
	return fitting(image, planes, true);
}

std::optional<ImageLayout> yuyvImage(const std::vector<MappedPlane> &planes,
				     const StreamLayout &layout)
{
	ImageLayout image;
	const bool fits = rowsInFirstPlane(planes, layout, uint64_t(layout.width) * 2, image);
	image.chroma = ChromaLayout::Packed422;
	image.length = uint64_t(layout.width) * layout.height * 3 / 2;
	return fitting(image, planes, fits);
}

std::optional<ImageLayout> rgbRowsImage(const std::vector<MappedPlane> &planes,
					const StreamLayout &layout)
{
	// XRGB8888 rows are never delivered in place: their pixels lose a byte on the way.
	const uint32_t bytesPerPixel = rgbBytesPerPixel(layout.format);
	const uint64_t rowBytes = uint64_t(layout.width) * bytesPerPixel;
	ImageLayout image;
	const bool fits = rowsInFirstPlane(planes, layout, rowBytes, image);
	image.bytesPerPixel = bytesPerPixel;
	image.packed = bytesPerPixel == 3 && (layout.stride == 0 || layout.stride == rowBytes);
	image.length = uint64_t(layout.width) * 3 * layout.height;
	return fitting(image, planes, fits);
}

std::optional<ImageLayout> semiPlanarImage(const std::vector<MappedPlane> &planes,
					   const StreamLayout &layout)
{
	// Half as many chroma rows as luma rows, each as long as a luma row. Separate planes
	// carry their own row length (read from the plane's length); one plane holding the frame
	// has the pairs after the luma rows, at the luma stride.
	const uint64_t width = layout.width;
	const uint64_t height = layout.height;
	const uint64_t lumaStride = layout.stride ? layout.stride : width;
	const uint64_t chromaRows = height / 2;
	const uint64_t chromaStride =
		planes.size() >= 2 && chromaRows ? planes[1].length / chromaRows : lumaStride;
	bool fits = lumaStride >= width && chromaStride >= width;
	ImageLayout image;
	if (planes.size() >= 2) {
		image.planes = { planes[0].data, planes[1].data, nullptr };
		fits = fits && planes[0].length >= planeSpan(lumaStride, width, height) &&
		       planes[1].length >= planeSpan(chromaStride, width, chromaRows);
	} else {
		const uint64_t chromaOffset = lumaStride * height;
		image.planes = { planes[0].data, planes[0].data + chromaOffset, nullptr };
		fits = fits && planes[0].length >=
				       chromaOffset + planeSpan(chromaStride, width, chromaRows);
	}
	image.strides = { static_cast<uint32_t>(lumaStride), static_cast<uint32_t>(chromaStride),
			  0 };
	image.chroma = chromaLayout(layout.format);
	image.length = width * height * 3 / 2;
	return fitting(image, planes, fits);
}

std::optional<ImageLayout> planarImage(const std::vector<MappedPlane> &planes,
				       const StreamLayout &layout)
{
	// The configuration's stride is the luma stride. Separate chroma planes carry their own
	// row length, which libcamera aligns on its own (it is not always half the luma stride):
	// it is read from the plane's length. A single plane holding the whole frame follows the
	// V4L2 layout, chroma rows half the luma stride. Two planes give no chroma planes, which
	// the frame's copy refuses.
	const uint64_t width = layout.width;
	const uint64_t height = layout.height;
	const uint64_t lumaStride = layout.stride ? layout.stride : width;
	const uint64_t chromaWidth = width / 2;
	const uint64_t chromaRows = height / 2;
	const uint64_t chromaStride =
		planes.size() >= 3 && chromaRows ? planes[1].length / chromaRows : lumaStride / 2;
	const uint64_t lumaBytes = planeSpan(lumaStride, width, height);
	const uint64_t chromaBytes = planeSpan(chromaStride, chromaWidth, chromaRows);
	bool fits = lumaStride >= width && chromaStride >= chromaWidth;
	ImageLayout image;
	if (planes.size() >= 3) {
		image.planes = { planes[0].data, planes[1].data, planes[2].data };
		fits = fits && planes[0].length >= lumaBytes && planes[1].length >= chromaBytes &&
		       planes[2].length >= chromaBytes;
	} else if (planes.size() == 1) {
		// Chroma follows the full luma rows.
		const uint64_t cbOffset = lumaStride * height;
		const uint64_t crOffset = cbOffset + chromaStride * chromaRows;
		image.planes = { planes[0].data, planes[0].data + cbOffset,
				 planes[0].data + crOffset };
		fits = fits && planes[0].length >= crOffset + chromaBytes;
	}
	image.strides = { static_cast<uint32_t>(lumaStride), static_cast<uint32_t>(chromaStride),
			  static_cast<uint32_t>(chromaStride) };
	image.length = width * height * 3 / 2;
	return fitting(image, planes, fits);
}

std::optional<ImageLayout> layOutImage(const std::vector<MappedPlane> &planes,
				       const StreamLayout &layout)
{
	// An Rgb stream reads YUYV as rows of pixels to convert, the others as 4:2:2 samples.
	const ChromaLayout chroma = chromaLayout(layout.format);
	if (isMjpeg(layout.format))
		return compressedImage(planes);
	if (layout.type == StreamType::Rgb)
		return rgbRowsImage(planes, layout);
	if (chroma == ChromaLayout::Packed422)
		return yuyvImage(planes, layout);
	if (chroma != ChromaLayout::Planar)
		return semiPlanarImage(planes, layout);
	return planarImage(planes, layout);
}

} // namespace lcam
