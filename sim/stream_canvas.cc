// One stream's view of the test card through the simulated ISP. The card's static part is kept
// at three stages (scaled, lit, sharpened and encoded), each redone only when what it depends on
// changes; a frame copies the last stage and draws its own elements over it.
#include "stream_canvas.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sim {

namespace {

inline uint8_t clampByte(int value)
{
	return static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
}

/* BT.601 luma in 1/256 units, what saturation and sharpening work on. */
inline int lumaOf(int r, int g, int b)
{
	// The weights add up to 256, so a grey keeps its value: 255 on all three channels gives (65280
	// + 128) >> 8 = 255.
	return (77 * r + 150 * g + 29 * b + 128) >> 8;
}

/* The controls the lit stage depends on: all but sharpness. */
bool sameColours(const ContentControls &a, const ContentControls &b)
{
	// Giving the copy b's sharpness leaves the comparison to the other controls, so a change of
	// sharpness alone does not relight the card.
	ContentControls x = a;
	x.sharpness = b.sharpness;
	return x == b;
}

} /* namespace */

// updateFrame() reuses frame_ when this returns true, so a field that changes where or how samples
// are written has to be compared here, or a stale frame would be copied out.
bool FrameFormat::operator==(const FrameFormat &o) const
{
	const YuvMatrix &m = matrix, &n = o.matrix;
	return rgb == o.rgb && order.bytesPerPixel == o.order.bytesPerPixel &&
	       order.red == o.order.red && order.green == o.order.green &&
	       order.blue == o.order.blue && order.filler == o.order.filler && stride == o.stride &&
	       y == o.y && u == o.u && v == o.v && yStride == o.yStride && yStep == o.yStep &&
	       cStride == o.cStride && cStep == o.cStep && chromaRows == o.chromaRows &&
	       bytes == o.bytes && m.yr == n.yr && m.yg == n.yg && m.yb == n.yb &&
	       m.yOffset == n.yOffset && m.ur == n.ur && m.ug == n.ug && m.ub == n.ub &&
	       m.vr == n.vr && m.vg == n.vg && m.vb == n.vb;
}

void StreamCanvas::updateScene(const FrameLook &look, const Flips &flips, unsigned int width,
			       unsigned int height)
{
	const Box &c = look.crop;
	// width_ and height_ start at 0 and draw() turns empty sizes away, so the first call takes the
	// full path below.
	const bool sameGeometry = int(width) == width_ && int(height) == height_ &&
				  c.x0 == crop_.x0 && c.y0 == crop_.y0 && c.x1 == crop_.x1 &&
				  c.y1 == crop_.y1 && flips.horizontal == flips_.horizontal &&
				  flips.vertical == flips_.vertical;
	if (sameGeometry && look.blur == blur_)
		return;
	blur_ = look.blur;
	if (sameGeometry) {
		/* Refocused: only the detail changes. */
		for (const Box &box : card_.detailBoxes()) {
			// Reshaded areas are queued in dirty_ so that updateLit() and updateFrame() can redo
			// just these pixels. A box that no pixel shows is skipped.
			Area area;
			if (areaOf(box, &area)) {
				shadeScene(area);
				dirty_.push_back(area);
			}
		}
		return;
	}
	width_ = int(width);
	height_ = int(height);
	crop_ = c;
	flips_ = flips;
	/* Each pixel shows the sensor pixel under its centre, as a scaler samples. */
	columns_.resize(width);
	rows_.resize(height);
	const int64_t cw = c.x1 - c.x0, ch = c.y1 - c.y0;
	for (int x = 0; x < width_; x++) {
		const int64_t at = flips.horizontal ? width_ - 1 - x : x;
		// Doubling puts pixel centres on whole numbers. A crop of columns 0 to 8 on a stream 4
		// wide gives 8/8, 24/8, 40/8 and 56/8, so columns 1, 3, 5 and 7; a horizontal flip gives
		// them in reverse.
		columns_[x] = c.x0 + int((2 * at + 1) * cw / (2 * int64_t(width_)));
	}
	for (int y = 0; y < height_; y++) {
		const int64_t at = flips.vertical ? height_ - 1 - y : y;
		rows_[y] = c.y0 + int((2 * at + 1) * ch / (2 * int64_t(height_)));
	}
	// The row drawer is built from columns_, so it is replaced after they are filled and before
	// shadeScene() draws through it.
	cardRow_.emplace(card_, columns_);
	rowColours_.resize(width);
	scene_.assign(size_t(width_) * height_ * 3, 0);
	shadeScene({ 0, 0, width_, height_ });
	// This makes updateLit() relight the whole stream, which in turn invalidates frame_. Queued
	// areas are dropped because they were measured in the old geometry.
	litValid_ = false;
	dirty_.clear();
}

void StreamCanvas::shadeScene(const Area &area)
{
	for (int y = area.y0; y < area.y1; y++) {
		// rowColours_ is indexed by the stream's x, not from the area's left edge, so it needs the
		// full width even for a small area.
		cardRow_->draw(rows_[y], blur_, area.x0, area.x1, rowColours_.data());
		uint8_t *pixel = &scene_[(size_t(y) * width_ + area.x0) * 3];
		for (int x = area.x0; x < area.x1; x++, pixel += 3) {
			const Rgb &c = rowColours_[x];
			pixel[0] = c.r;
			pixel[1] = c.g;
			pixel[2] = c.b;
		}
	}
}

// Tone tables come first, then each channel moves away from or towards luma by saturation_ / 256.
// At 512, (200, 100, 100) has luma 130: red becomes 130 + 140 and clamps to 255, green and blue
// become 130 - 60 = 70. At 0 the result is grey.
Rgb StreamCanvas::lightPixel(Rgb c) const
{
	int r = tones_.red[c.r], g = tones_.green[c.g], b = tones_.blue[c.b];
	if (saturation_ != 256) {
		const int luma = lumaOf(r, g, b);
		r = clampByte(luma + (((r - luma) * saturation_ + 128) >> 8));
		g = clampByte(luma + (((g - luma) * saturation_ + 128) >> 8));
		b = clampByte(luma + (((b - luma) * saturation_ + 128) >> 8));
	}
	return { uint8_t(r), uint8_t(g), uint8_t(b) };
}

void StreamCanvas::light(const Area &area)
{
	for (int y = area.y0; y < area.y1; y++) {
		const size_t at = (size_t(y) * width_ + area.x0) * 3;
		const uint8_t *in = &scene_[at];
		uint8_t *out = &lit_[at];
		/* The card is drawn in flat areas: a run of one colour is lit once. */
		Rgb from = { in[0], in[1], in[2] };
		Rgb to = lightPixel(from);
		for (int x = area.x0; x < area.x1; x++, in += 3, out += 3) {
			if (in[0] != from.r || in[1] != from.g || in[2] != from.b) {
				from = { in[0], in[1], in[2] };
				to = lightPixel(from);
			}
			out[0] = to.r;
			out[1] = to.g;
			out[2] = to.b;
		}
	}
}

void StreamCanvas::updateLit(const ContentControls &controls)
{
	// dirty_ is left filled here, since updateFrame() still has to finish the same areas from the
	// new lit_ pixels.
	if (litValid_ && sameColours(controls, controls_)) {
		for (const Area &area : dirty_)
			light(area);
		return;
	}
	controls_ = controls;
	// light() reads tones_ and saturation_ through lightPixel(), so both are set before it runs.
	// draw() later lights the frame's own elements with the same values.
	tones_ = ToneTables(controls);
	saturation_ = int(std::lround(double(controls.saturation) * 256));
	lit_.resize(scene_.size());
	light({ 0, 0, width_, height_ });
	litValid_ = true;
	frameValid_ = false;
	dirty_.clear();
}

void StreamCanvas::updateFrame(const FrameFormat &format, float sharpness)
{
	// Sharpness is held in steps of 1/64 (1.0 becomes 64), so a change that rounds to the same
	// step keeps the finished frame.
	const int amount = int(std::lround(double(sharpness) * 64));
	const Area all{ 0, 0, width_, height_ };
	if (frameValid_ && format == format_ && amount == sharpness_) {
		for (const Area &area : dirty_)
			finish(frame_.data(), format, area, lit_.data(), all);
		dirty_.clear();
		return;
	}
	format_ = format;
	// finish() takes the strength from sharpness_, not from an argument, so this must come before
	// the call.
	sharpness_ = amount;
	// Zeroing the buffer gives row padding, which finish() does not write, a fixed value.
	frame_.assign(format.bytes, 0);
	finish(frame_.data(), format, all, lit_.data(), all);
	frameValid_ = true;
	dirty_.clear();
}

// Finds the pixels by scanning the sampling tables, which also works when a flip makes them run
// downwards. It returns false when the box lies outside the crop or falls between sampled columns
// or rows.
bool StreamCanvas::areaOf(const Box &box, Area *area) const
{
	int x0 = width_, x1 = -1, y0 = height_, y1 = -1;
	for (int x = 0; x < width_; x++) {
		if (columns_[x] >= box.x0 && columns_[x] < box.x1) {
			x0 = std::min(x0, x);
			x1 = std::max(x1, x);
		}
	}
	for (int y = 0; y < height_; y++) {
		if (rows_[y] >= box.y0 && rows_[y] < box.y1) {
			y0 = std::min(y0, y);
			y1 = std::max(y1, y);
		}
	}
	if (x1 < 0 || y1 < 0)
		return false;
	/* Sharpening reaches a pixel further; chroma comes in 2x2 blocks from even positions. */
	area->x0 = std::max(0, x0 - 1) & ~1;
	area->y0 = std::max(0, y0 - 1) & ~1;
	// x1 is the last matching pixel: 13 gives an exclusive end of 15 with the extra pixel, rounded
	// up to 16. The clip to the width can leave an odd end.
	area->x1 = std::min(width_, (x1 + 2 + 1) & ~1);
	area->y1 = std::min(height_, (y1 + 2 + 1) & ~1);
	return true;
}

void StreamCanvas::finish(uint8_t *out, const FrameFormat &f, const Area &area, const uint8_t *pre,
			  const Area &around)
{
	// pre and luma_ are packed to the width of around, whereas the output offsets below use frame
	// coordinates.
	const int aw = around.x1 - around.x0;
	const int amount = sharpness_;
	std::vector<int> &luma = luma_;
	// Luma is taken from the unsharpened pixels before any output, so each pixel's neighbours are
	// unsharpened too.
	if (amount) {
		luma.resize(size_t(aw) * (around.y1 - around.y0));
		for (int y = around.y0; y < around.y1; y++) {
			const uint8_t *p = pre + (size_t(y - around.y0) * aw) * 3;
			int *l = &luma[size_t(y - around.y0) * aw];
			for (int x = 0; x < aw; x++, p += 3)
				l[x] = lumaOf(p[0], p[1], p[2]);
		}
	}
	const YuvMatrix &m = f.matrix;
	for (int y = area.y0; y < area.y1; y++) {
		const size_t row = size_t(y - around.y0) * aw;
		const int *l = amount ? &luma[row] : nullptr;
		/* Neighbours beyond the frame's edge repeat the edge. */
		const int *up = amount ? (y > around.y0 ? l - aw : l) : nullptr;
		const int *down = amount ? (y + 1 < around.y1 ? l + aw : l) : nullptr;
		const bool chromaRow = !f.rgb && y % f.chromaRows == 0;
		uint8_t *rgbRow = out + size_t(y) * f.stride;
		uint8_t *yRow = out + f.y + size_t(y) * f.yStride;
		const size_t chromaAt = f.rgb ? 0 : size_t(y / f.chromaRows) * f.cStride;
		uint8_t *uRow = out + f.u + chromaAt;
		uint8_t *vRow = out + f.v + chromaAt;
		/* Flat areas repeat one colour: its samples are computed once per run. */
		int lastR = -1, lastG = -1, lastB = -1;
		uint8_t luma8 = 0, cb = 0, cr = 0;
		const uint8_t *p = pre + (row + (area.x0 - around.x0)) * 3;
		for (int x = area.x0; x < area.x1; x++, p += 3) {
			int r = p[0], g = p[1], b = p[2];
			if (amount) {
				const int i = x - around.x0;
				const int left = x > around.x0 ? i - 1 : i;
				const int right = x + 1 < around.x1 ? i + 1 : i;
				// A Laplacian: zero on flat areas, positive where the pixel is brighter than its
				// neighbours. With luma 100 among neighbours of 92, d is 32, and an amount of 64
				// adds (2048 + 256) >> 9 = 4 to each channel.
				const int d = 4 * l[i] - l[left] - l[right] - up[i] - down[i];
				if (d) {
					const int delta = (d * amount + 256) >> 9;
					r = clampByte(r + delta);
					g = clampByte(g + delta);
					b = clampByte(b + delta);
				}
			}
			if (f.rgb) {
				uint8_t *pixel = rgbRow + size_t(x) * f.order.bytesPerPixel;
				pixel[f.order.red] = uint8_t(r);
				pixel[f.order.green] = uint8_t(g);
				pixel[f.order.blue] = uint8_t(b);
				if (f.order.filler >= 0)
					pixel[f.order.filler] = 0xff;
				continue;
			}
			// The last colour starts at -1, which no byte equals, so the first pixel of a row is
			// always converted.
			if (r != lastR || g != lastG || b != lastB) {
				lastR = r;
				lastG = g;
				lastB = b;
				luma8 = uint8_t(((m.yr * r + m.yg * g + m.yb * b + 128) >> 8) +
						m.yOffset);
				// Clamping matters at the top end: a coefficient of 128 on a channel at 255 gives
				// 128, and 128 + 128 = 256 would wrap to 0.
				cb = clampByte(((m.ur * r + m.ug * g + m.ub * b + 128) >> 8) + 128);
				cr = clampByte(((m.vr * r + m.vg * g + m.vb * b + 128) >> 8) + 128);
			}
			yRow[size_t(x) * f.yStep] = luma8;
			if (chromaRow && !(x & 1)) {
				const size_t at = size_t(x / 2) * f.cStep;
				uRow[at] = cb;
				vRow[at] = cr;
			}
		}
	}
}

void StreamCanvas::draw(uint8_t *data, const FrameFormat &format, unsigned int width,
			unsigned int height, uint32_t sequence, const FrameLook &look,
			const Flips &flips)
{
	// light() reads a row's first pixel before its loop, so a zero width must not get that far.
	if (!width || !height)
		return;
	// The three stages run in this order because each reads the previous one's buffer and acts on
	// what it invalidated or queued. data must have room for format.bytes.
	updateScene(look, flips, width, height);
	updateLit(look.controls);
	updateFrame(format, look.controls.sharpness);
	memcpy(data, frame_.data(), format.bytes);

	for (const Box &box : card_.frameBoxes(sequence)) {
		Area area;
		if (!areaOf(box, &area))
			continue;
		// One more pixel on each side gives finish() real neighbours at the area's border; at the
		// frame's edge it repeats the edge instead.
		const Area around{ std::max(0, area.x0 - 1), std::max(0, area.y0 - 1),
				   std::min(width_, area.x1 + 1), std::min(height_, area.y1 + 1) };
		const int aw = around.x1 - around.x0;
		pre_.resize(size_t(aw) * (around.y1 - around.y0) * 3);
		uint8_t *p = pre_.data();
		for (int y = around.y0; y < around.y1; y++) {
			const uint8_t *lit = &lit_[(size_t(y) * width_ + around.x0) * 3];
			for (int x = around.x0; x < around.x1; x++, p += 3, lit += 3) {
				Rgb c;
				// Pixels are composed from the card and lit_, never read back from data, so
				// overlapping boxes do not sharpen a pixel twice. lit_ pixels are already toned;
				// only the element's colour still needs lightPixel().
				if (card_.frameElement(columns_[x], rows_[y], sequence, &c)) {
					c = lightPixel(c);
					p[0] = c.r;
					p[1] = c.g;
					p[2] = c.b;
				} else {
					p[0] = lit[0];
					p[1] = lit[1];
					p[2] = lit[2];
				}
			}
		}
		finish(data, format, area, pre_.data(), around);
	}
}

} /* namespace sim */
