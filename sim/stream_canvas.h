// One stream's view of the test card: the card scaled (and cropped) to the stream, through the
// simulated ISP (tones, contrast, saturation, sharpening), into the stream's pixel format. What
// does not change from frame to frame is kept, so a frame costs a copy and its own elements.
#pragma once

#include <optional>
#include <stddef.h>
#include <stdint.h>
#include <vector>

#include "card.h"
#include "pattern.h"

namespace sim {

/*
 * Where the samples of a frame go, as offsets into its buffer. RGB: pixel x of row y at
 * y * stride + x * order.bytesPerPixel. Y'CbCr: luma at y + row * yStride + x * yStep, chroma
 * pair i of chroma row j at u (v) + j * cStride + i * cStep, taken from the left pixel of each
 * pair (chromaRows 1, 4:2:2) or the top-left one of each 2x2 block (chromaRows 2, 4:2:0).
 */
struct FrameFormat {
	bool rgb = true;
	RgbOrder order{};
	unsigned int stride = 0;
	size_t y = 0, u = 0, v = 0;
	unsigned int yStride = 0, yStep = 1, cStride = 0, cStep = 1, chromaRows = 2;
	YuvMatrix matrix{};
	size_t bytes = 0; /* the whole frame, padding included */

	bool operator==(const FrameFormat &o) const;
};

/* What a frame looks like apart from its sequence number. */
struct FrameLook {
	ContentControls controls;
	Box crop;     /* the part of the sensor the stream shows, in sensor pixels */
	int blur = 0; /* TestCard::blurRadius() of the lens in force */
};

/* Owned by one thread at a time: the camera's sensor thread, or an allocating one. */
class StreamCanvas
{
public:
	explicit StreamCanvas(const TestCard &card) : card_(card) {}

	/* Draws frame `sequence` (width x height) into data, laid out as format says. */
	void draw(uint8_t *data, const FrameFormat &format, unsigned int width, unsigned int height,
		  uint32_t sequence, const FrameLook &look, const Flips &flips);

private:
	/* A half-open rectangle of the stream's pixels. */
	struct Area {
		int x0, y0, x1, y1;
	};

	void updateScene(const FrameLook &look, const Flips &flips, unsigned int width,
			 unsigned int height);
	void updateLit(const ContentControls &controls);
	void updateFrame(const FrameFormat &format, float sharpness);
	void shadeScene(const Area &area);
	void light(const Area &area);
	Rgb lightPixel(Rgb c) const;
	/* The stream's pixels showing the sensor box, grown by the sharpening's reach. */
	bool areaOf(const Box &box, Area *area) const;
	/* Sharpens and writes `area`; pre holds the lit pixels of `around` (area grown by one). */
	void finish(uint8_t *out, const FrameFormat &format, const Area &area, const uint8_t *pre,
		    const Area &around);

	const TestCard &card_;
	int width_ = 0, height_ = 0;
	Box crop_{};
	Flips flips_{};
	int blur_ = -1;
	std::vector<int> columns_, rows_; /* the sensor column (row) each one shows */
	std::optional<CardRow> cardRow_;
	std::vector<Rgb> rowColours_;
	std::vector<uint8_t> scene_; /* the card without frame elements, RGB */

	bool litValid_ = false;
	ContentControls controls_;
	ToneTables tones_{ ContentControls() };
	int saturation_ = 256;
	std::vector<uint8_t> lit_; /* scene_ through tones and saturation */

	bool frameValid_ = false;
	FrameFormat format_;
	int sharpness_ = 0;
	std::vector<uint8_t> frame_; /* lit_ sharpened, in the stream's format */

	/* Areas changed since the frame was last brought up to date (the detail, on refocus). */
	std::vector<Area> dirty_;
	std::vector<uint8_t> pre_;
	std::vector<int> luma_;
};

} /* namespace sim */
