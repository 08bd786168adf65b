// H.264 in tests: the frames given to an encoder and its settings, the units it delivers, their
// NAL units, and pictures decoded by openh264's own decoder.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include <wels/codec_api.h>

#include "lcam/camera_manager.h"
#include "lcam/h264_codec.h"

namespace h264test {

// A moving picture in packed 4:2:0: a wave in Y that shifts with n, ramps in Cb and Cr.
inline std::vector<uint8_t> picture(uint32_t w, uint32_t h, unsigned n)
{
	std::vector<uint8_t> bytes(size_t(w) * h * 3 / 2);
	for (uint32_t y = 0; y < h; y++)
		for (uint32_t x = 0; x < w; x++)
			bytes[size_t(y) * w + x] = uint8_t(
				128 + 90 * std::sin((x + 4.0 * n) / 11.0) * std::cos(y / 9.0));
	uint8_t *cb = bytes.data() + size_t(w) * h;
	uint8_t *cr = cb + size_t(w / 2) * (h / 2);
	for (uint32_t y = 0; y < h / 2; y++)
		for (uint32_t x = 0; x < w / 2; x++) {
			cb[size_t(y) * (w / 2) + x] = uint8_t(60 + 130 * x / (w / 2));
			cr[size_t(y) * (w / 2) + x] = uint8_t(60 + 130 * y / (h / 2));
		}
	return bytes;
}

inline lcam::YuvPlanes planesOf(const std::vector<uint8_t> &packed, uint32_t w, uint32_t h)
{
	return lcam::packedYuv420Planes(packed.data(), w, h);
}

// Settings of a w x h stream with bits enough for a close picture at test sizes.
inline lcam::H264Settings settingsOf(uint32_t w, uint32_t h, uint32_t interval = 30,
				     lcam::H264Profile profile = lcam::H264Profile::Baseline)
{
	lcam::H264Settings settings;
	settings.width = w;
	settings.height = h;
	settings.bitrate = std::max<uint32_t>(lcam::defaultH264Bitrate(w, h) * 4, 4000000);
	settings.keyframeInterval = interval;
	settings.profile = profile;
	return settings;
}

// One delivered frame, its bytes copied out.
struct Unit {
	lcam::StreamType type;
	uint64_t timestamp;
	uint32_t sequence;
	bool keyframe;
	std::vector<uint8_t> bytes;
};

// Collects the frames an encoder's worker delivers.
class UnitSink
{
public:
	lcam::FrameCallback callback()
	{
		return [this](lcam::StreamType type, const lcam::Frame &frame) {
			{
				std::lock_guard<std::mutex> lock(mutex_);
				units_.push_back({ type, frame.timestamp, frame.sequence,
						   frame.keyframe,
						   std::vector<uint8_t>(frame.data,
									frame.data + frame.size) });
			}
			cv_.notify_all();
		};
	}
	// False when fewer than count frames came within 30 s.
	bool waitFor(size_t count)
	{
		std::unique_lock<std::mutex> lock(mutex_);
		return cv_.wait_for(lock, std::chrono::seconds(30),
				    [&] { return units_.size() >= count; });
	}
	std::vector<Unit> units()
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return units_;
	}

private:
	std::mutex mutex_;
	std::condition_variable cv_;
	std::vector<Unit> units_;
};

// The NAL unit types of an Annex B access unit, in order (7 SPS, 8 PPS, 5 IDR slice, 1 slice),
// or an empty list when a unit does not begin with a start code.
inline std::vector<int> nalTypes(const uint8_t *data, size_t size)
{
	std::vector<int> types;
	size_t i = 0;
	auto startCode = [&](size_t at) -> size_t {
		if (at + 3 <= size && data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 1)
			return 3;
		if (at + 4 <= size && data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 0 &&
		    data[at + 3] == 1)
			return 4;
		return 0;
	};
	if (!startCode(0))
		return types;
	while (i < size) {
		const size_t length = startCode(i);
		if (length) {
			i += length;
			if (i < size)
				types.push_back(data[i] & 0x1f);
			continue;
		}
		i++;
	}
	return types;
}

// profile_idc of the first SPS in the unit (66 baseline, 77 main, 100 high), or -1.
inline int profileIdc(const uint8_t *data, size_t size)
{
	for (size_t i = 0; i + 4 < size; i++)
		if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 &&
		    (data[i + 3] & 0x1f) == 7)
			return data[i + 4];
	return -1;
}

// openh264's decoder, fed one access unit at a time.
class Decoder
{
public:
	Decoder()
	{
		if (WelsCreateDecoder(&decoder_) != 0)
			decoder_ = nullptr;
		if (!decoder_)
			return;
		int level = WELS_LOG_QUIET;
		decoder_->SetOption(DECODER_OPTION_TRACE_LEVEL, &level);
		SDecodingParam param;
		std::memset(&param, 0, sizeof(param));
		param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
		if (decoder_->Initialize(&param) != 0) {
			WelsDestroyDecoder(decoder_);
			decoder_ = nullptr;
		}
	}
	~Decoder()
	{
		if (!decoder_)
			return;
		decoder_->Uninitialize();
		WelsDestroyDecoder(decoder_);
	}
	Decoder(const Decoder &) = delete;
	Decoder &operator=(const Decoder &) = delete;

	// Decodes one access unit into packed 4:2:0 (Y, Cb, Cr); false when no picture came out.
	bool decode(const uint8_t *data, size_t size, std::vector<uint8_t> &picture, int &width,
		    int &height)
	{
		if (!decoder_)
			return false;
		uint8_t *planes[3] = {};
		SBufferInfo info;
		std::memset(&info, 0, sizeof(info));
		if (decoder_->DecodeFrameNoDelay(data, int(size), planes, &info) != dsErrorFree ||
		    info.iBufferStatus != 1)
			return false;
		width = info.UsrData.sSystemBuffer.iWidth;
		height = info.UsrData.sSystemBuffer.iHeight;
		const int strides[3] = { info.UsrData.sSystemBuffer.iStride[0],
					 info.UsrData.sSystemBuffer.iStride[1],
					 info.UsrData.sSystemBuffer.iStride[1] };
		picture.resize(size_t(width) * height * 3 / 2);
		uint8_t *out = picture.data();
		for (int plane = 0; plane < 3; plane++) {
			const int w = plane ? width / 2 : width;
			const int h = plane ? height / 2 : height;
			for (int y = 0; y < h; y++, out += w)
				std::memcpy(out, planes[plane] + size_t(y) * strides[plane], w);
		}
		return true;
	}

private:
	ISVCDecoder *decoder_ = nullptr;
};

// Peak signal-to-noise ratio of count bytes, in dB (99 for identical bytes).
inline double psnr(const uint8_t *a, const uint8_t *b, size_t count)
{
	double squared = 0;
	for (size_t i = 0; i < count; i++) {
		const double d = double(a[i]) - double(b[i]);
		squared += d * d;
	}
	if (squared == 0)
		return 99.0;
	return 10.0 * std::log10(255.0 * 255.0 / (squared / double(count)));
}

// The PSNR of a keyframe unit decoded on its own against the packed source picture, or 0 when it
// does not decode.
inline double decodedPsnr(const std::vector<uint8_t> &unit, const std::vector<uint8_t> &source)
{
	Decoder decoder;
	std::vector<uint8_t> decoded;
	int width = 0, height = 0;
	if (!decoder.decode(unit.data(), unit.size(), decoded, width, height) ||
	    decoded.size() < source.size())
		return 0;
	return psnr(decoded.data(), source.data(), source.size());
}

} // namespace h264test
