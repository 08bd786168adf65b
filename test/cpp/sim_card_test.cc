// The test card's fast paths against its plain definition: the background drawn a row at a time
// by spans (CardRow) against TestCard::background() pixel by pixel, and the tiles a raw frame
// redraws against every pixel whose frame element changes between two frames, and the runs a
// tile gives of its own pixels against what frameElement() gives there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/card.h"

namespace simtest {
namespace {

/* The sensor column each of n pixels shows of [x0, x0 + size), reversed when mirrored. */
std::vector<int> sampledColumns(int n, int x0, int size, bool mirrored)
{
	std::vector<int> columns(n);
	for (int i = 0; i < n; i++) {
		const int at = mirrored ? n - 1 - i : i;
		columns[i] = x0 + int((2 * int64_t(at) + 1) * size / (2 * int64_t(n)));
	}
	return columns;
}

TEST(CardRow, DrawsWhatBackgroundGivesAtEveryColumn)
{
	const struct {
		int sensorWidth, sensorHeight;
		int width, cropX, cropWidth; /* the pixels and the sensor columns they span */
		bool mirrored;
		int rowStep; /* every row on small sensors; every few on the large one */
	} cases[] = {
		{ 2304, 1296, 2304, 0, 2304, false, 3 }, /* a full raw mode: every column */
		{ 2304, 1296, 576, 0, 2304, true, 2 },	 /* a binned mode, mirrored */
		{ 640, 480, 333, 37, 500, false, 1 },	 /* a crop at an odd scale */
		{ 640, 480, 1000, 0, 640, true, 1 },	 /* upscaled: columns repeat */
		{ 16, 16, 16, 0, 16, false, 1 },	 /* the smallest sensor */
	};
	for (const auto &c : cases) {
		const sim::TestCard card(c.sensorWidth, c.sensorHeight);
		const std::vector<int> columns =
			sampledColumns(c.width, c.cropX, c.cropWidth, c.mirrored);
		sim::CardRow row(card, columns);
		std::vector<sim::Rgb> out(c.width);
		/* Blur changes between calls too: the row keeps per-blur sums. */
		for (int blur : { 0, 7, 0, 300 }) {
			SCOPED_TRACE(std::to_string(c.sensorWidth) + "x" +
				     std::to_string(c.sensorHeight) + " at " +
				     std::to_string(c.width) + " blur " + std::to_string(blur));
			int wrong = 0;
			for (int y = 0; y < c.sensorHeight; y += c.rowStep) {
				/* A part of the row only, then the rest, as a refocus draws it. */
				const int split = c.width / 3;
				row.draw(y, blur, split, c.width, out.data());
				row.draw(y, blur, 0, split, out.data());
				for (int x = 0; x < c.width; x++) {
					const sim::Rgb want = card.background(columns[x], y, blur);
					const sim::Rgb &got = out[x];
					if (got.r != want.r || got.g != want.g || got.b != want.b) {
						if (wrong++ < 5)
							ADD_FAILURE()
								<< "at (" << x << ", " << y << ")";
					}
				}
			}
			EXPECT_EQ(wrong, 0);
		}
	}
}

TEST(TestCard, TilesHoldEveryPixelThatChangesBetweenTwoFrames)
{
	/* Pairs of frames: one apart, two (a raw stream's two buffers), across carries and
	 * wraps of the digits, the strip's top bit and the square's track. */
	const std::pair<uint32_t, uint32_t> pairs[] = {
		{ 0, 1 },	    { 7, 9 },  { 99, 100 },	{ 999999, 1000000 },
		{ 0, 0x80000000u }, { 1, 63 }, { 5, 5 + 1597 },
	};
	/* The smallest sensor's elements share rows: its tiles cannot tell their runs. */
	for (const auto &[width, height] :
	     { std::pair{ 640, 360 }, std::pair{ 98, 62 }, std::pair{ 4, 4 } }) {
		const sim::TestCard card(width, height);
		for (const auto &[a, b] : pairs) {
			SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + ": " +
				     std::to_string(a) + " to " + std::to_string(b));
			const auto before = card.frameTiles(a), after = card.frameTiles(b);
			ASSERT_EQ(before.size(), after.size());
			std::vector<sim::Box> changed;
			for (size_t i = 0; i < after.size(); i++) {
				if (!(before[i] == after[i])) {
					changed.push_back(before[i].box);
					changed.push_back(after[i].box);
				}
			}
			int missed = 0, outside = 0, wrongTile = 0;
			for (int y = 0; y < height; y++) {
				for (int x = 0; x < width; x++) {
					sim::Rgb ca{}, cb{};
					const bool ea = card.frameElement(x, y, a, &ca);
					const bool eb = card.frameElement(x, y, b, &cb);
					bool inTile = false;
					for (size_t i = 0; i < after.size(); i++) {
						if (!after[i].box.contains(x, y))
							continue;
						inTile = true;
						sim::TestCard::Run runs[2];
						int count = 0;
						if (!card.tileRuns(i, after[i], y, runs, &count))
							continue;
						int grey = -1;
						for (int k = 0; k < count; k++)
							if (x >= runs[k].x0 && x < runs[k].x1)
								grey = runs[k].grey;
						const bool same = eb ? grey == cb.r &&
										  cb.r == cb.g &&
										  cb.g == cb.b
								     : grey < 0;
						wrongTile += !same;
					}
					outside += eb && !inTile;
					const bool same =
						ea == eb && (!ea || (ca.r == cb.r && ca.g == cb.g &&
								     ca.b == cb.b));
					if (same)
						continue;
					bool covered = false;
					for (const sim::Box &box : changed)
						covered |= box.contains(x, y);
					missed += !covered;
				}
			}
			EXPECT_EQ(missed, 0) << "pixels that changed outside every changed tile";
			EXPECT_EQ(outside, 0) << "element pixels outside every tile";
			EXPECT_EQ(wrongTile, 0) << "pixels where a tile says otherwise";
		}
	}
}

} /* namespace */
} /* namespace simtest */
