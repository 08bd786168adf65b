// Frame content of the simulated camera: a cheap, deterministic function of pixel position,
// sequence number and the controls in force. sim/pattern.js computes the same bytes.
#pragma once

#include <stdint.h>

namespace sim {

/* The controls that change the image, with the values that leave it unchanged. */
struct ContentControls {
	int32_t exposureTime = 10000; /* microseconds; 10000 is the neutral exposure */
	float analogueGain = 1.0f;
	float brightness = 0.0f;
	float redGain = 1.0f;
	float blueGain = 1.0f;
};

/*
 * Per-channel tone tables for one set of controls: out = clamp(floor(v * k + offset + 0.5))
 * with k = (exposureTime / 10000) * analogueGain (times the red or blue gain for those
 * channels) and offset = brightness * 255, evaluated in double precision.
 */
class ToneTables
{
public:
	explicit ToneTables(const ContentControls &controls);

	uint8_t red[256];
	uint8_t green[256];
	uint8_t blue[256];
};

/*
 * Base pattern before the controls: R = (x + 4 * seq) mod 256, G = (y + 2 * seq) mod 256,
 * B = ((x + y) / 2) mod 256. RGB888 stores each pixel as B, G, R.
 */
void drawRgb888(uint8_t *data, unsigned int width, unsigned int height, unsigned int stride,
		uint32_t sequence, const ToneTables &tones);

/*
 * YUV 4:2:0 from the same RGB: Y = (77R + 150G + 29B + 128) >> 8 for every pixel;
 * U = ((-43R - 85G + 128B + 128) >> 8) + 128 and V = ((128R - 107G - 21B + 128) >> 8) + 128,
 * clamped to 0..255, from the top-left pixel of each 2x2 block.
 */
void drawYuv420(uint8_t *y, unsigned int yStride, uint8_t *u, uint8_t *v, unsigned int cStride,
		unsigned int width, unsigned int height, uint32_t sequence, const ToneTables &tones);

/* Raw BGGR samples of the base pattern at sequence 0, scaled to 10 bits, in 16-bit words. */
void drawRawBggr10(uint8_t *data, unsigned int width, unsigned int height, unsigned int stride);

} /* namespace sim */
