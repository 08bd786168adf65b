// The pipelines the simulated camera can act as: which raw and processed formats it offers,
// what validation turns an unsupported request into, and how it aligns sizes and strides.
#pragma once

#include <string>
#include <vector>

#include <libcamera/geometry.h>
#include <libcamera/pixel_format.h>
#include <libcamera/stream.h>

#include "scenario.h"

namespace sim {

struct Pipeline {
	const char *name;
	/* The one raw format offered; a raw request for any other is Adjusted to it. */
	libcamera::PixelFormat raw;
	/* Processed formats offered, in the order a stream lists them. */
	std::vector<libcamera::PixelFormat> processed;
	/* What a request for a processed format not offered becomes: YUV, RGB, by family. */
	libcamera::PixelFormat yuvSubstitute;
	libcamera::PixelFormat rgbSubstitute;
	/* Row alignment in bytes of processed (and raw) streams, beside the camera's own. */
	unsigned int processedStrideAlignment;
	unsigned int rawStrideAlignment;
	/* Processed widths are aligned down to a multiple of this many pixels. */
	unsigned int widthAlignment;
	/*
	 * A USB camera (libcamera's uvcvideo pipeline): one stream whatever the roles, in the
	 * camera's own formats (`processed`) at a few fixed sizes, no raw stream.
	 */
	bool usb = false;
};

/* The fixed sizes a USB camera offers, smallest first, up to its sensor size. */
std::vector<libcamera::Size> usbSizes(const ScenarioCamera &camera);

/* The pipeline of that name ("generic", "raw16", "packedRaw", "semiPlanar", "uvc"); null if
 * none. */
const Pipeline *findPipeline(const std::string &name);

/* The camera's pipeline, with the processed formats its scenario may put in place. */
Pipeline pipelineOf(const ScenarioCamera &camera);

/* Bytes each row of a stream of this format is padded to a multiple of on this camera. */
unsigned int rowAlignment(const ScenarioCamera &camera, const libcamera::PixelFormat &format);

/* The format validation gives a processed stream that asked for `requested` in `role`. */
libcamera::PixelFormat processedFormat(const Pipeline &pipeline,
				       const libcamera::PixelFormat &requested,
				       libcamera::StreamRole role);

/*
 * The size validation gives a raw stream that asked for `requested`: a sensor reads out in its
 * modes only, so the smallest mode that holds the request, or the largest.
 */
libcamera::Size rawSize(const ScenarioCamera &camera, const libcamera::Size &requested);

/* The sensor mode for a size: the smallest that holds it, or the largest. */
SensorMode sensorModeFor(const ScenarioCamera &camera, const libcamera::Size &size);

} /* namespace sim */
