// The simulated encoder device: the stateful encoder's ioctls, checked in the order the kernel
// documents (coded format, raw format, buffers, streaming), and openh264 behind them.
#include "encoder_device.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wels/codec_api.h>

#include "lcam/openh264_setup.h"

namespace simv4l2 {

namespace {

// Emulates a stateful V4L2 H.264 encoder inside the caller's process. The caller sets the coded
// format, then the raw one, requests buffers on both queues and starts them; the second STREAMON
// opens openh264. From then on a QBUF that completes a pair of raw and coded buffers encodes the
// frame before it returns, and the indexes move from each queue's queued list to its done list,
// where DQBUF takes them. Coded data and the device's own raw buffers share one memfd. An eventfd
// tells the caller that coded data is ready, and one mutex covers the state of both queues.
constexpr uint32_t kOutputType = V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE;
constexpr uint32_t kCaptureType = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
constexpr uint32_t kMaxBuffers = 16;

uint32_t alignUp(uint32_t value, uint32_t alignment)
{
	// Works for an alignment that is no power of two as well, and zero means no rounding. With
	// 1080 rows and an alignment of 16, 1095 / 16 gives 68, and 68 * 16 gives 1088.
	return alignment ? (value + alignment - 1) / alignment * alignment : value;
}

const char *queueName(uint32_t type)
{
	if (type == kOutputType)
		return "OUTPUT";
	if (type == kCaptureType)
		return "CAPTURE";
	// Calls that belong to no queue pass type 0 and end up here; trace() then leaves the "queue"
	// key out.
	return "";
}

bool isParameterSet(int type)
{
	// In H.264, NAL unit type 7 is a sequence parameter set and type 8 a picture parameter set.
	return type == 7 || type == 8;
}

// The NAL units of an Annex B unit as [start, end) ranges, start codes included.
std::vector<std::pair<size_t, size_t>> nalUnits(const std::vector<uint8_t> &unit)
{
	std::vector<size_t> starts;
	// A start code counts only when at least one byte follows it, so nalType has a header byte to
	// read. An empty unit gives no ranges.
	for (size_t i = 0; i + 3 < unit.size(); i++)
		if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) {
			// A start code may be three bytes or four. For 00 00 00 01 67 the match is at i = 1,
			// and the zero before it moves the start back to 0, so that byte does not end up at
			// the tail of the previous unit.
			starts.push_back(i > 0 && unit[i - 1] == 0 ? i - 1 : i);
			i += 2;
		}
	std::vector<std::pair<size_t, size_t>> ranges;
	for (size_t n = 0; n < starts.size(); n++)
		ranges.emplace_back(starts[n], n + 1 < starts.size() ? starts[n + 1] : unit.size());
	return ranges;
}

int nalType(const std::vector<uint8_t> &unit, size_t start)
{
	// Skips the zeros of either start code length and stops on its 01 byte; the header comes next,
	// with the type in its low five bits. A header of 0x67 gives 7, and -1 means that no header
	// byte was left.
	while (start < unit.size() && unit[start] == 0)
		start++;
	return start + 1 < unit.size() ? unit[start + 1] & 0x1f : -1;
}

} // namespace

EncoderDevice::EncoderDevice(const DeviceDescription &description, int eventFd, TraceSink trace)
	: description_(description), eventFd_(eventFd), trace_(std::move(trace))
{
	// The memfd starts empty; requestBuffers extends it each time it adds buffers of the device's
	// own.
	memFd_ = memfd_create("lentora-sim-v4l2", MFD_CLOEXEC);
}

EncoderDevice::~EncoderDevice()
{
	// Only OUTPUT can hold duplicated descriptors, because requestBuffers refuses DMABUF for
	// CAPTURE. The eventfd is not closed here: it is the caller's descriptor, and the caller's
	// close() ends it.
	releaseAllDmabufs(output_);
	if (encoder_) {
		encoder_->Uninitialize();
		WelsDestroySVCEncoder(encoder_);
	}
	if (memFd_ >= 0)
		close(memFd_);
}

void EncoderDevice::trace(const std::string &call, uint32_t type, int result,
			  const std::string &fields)
{
	if (!trace_)
		return;
	std::string line = "{\"device\":\"" + description_.path + "\",\"call\":\"" + call + "\"";
	if (*queueName(type))
		line += std::string(",\"queue\":\"") + queueName(type) + "\"";
	// The extra fields are pasted in as they are, so they must start with a comma and already be
	// valid JSON.
	line += ",\"result\":" + std::to_string(result) + fields + "}";
	trace_(line);
}

EncoderDevice::Queue &EncoderDevice::queueOf(uint32_t type)
{
	// Any type other than OUTPUT gives the CAPTURE queue, so callers check the type first.
	return type == kOutputType ? output_ : capture_;
}

int EncoderDevice::ioctl(unsigned long request, void *arg)
{
	// Held for the whole call, encoding included: a DQBUF from another thread waits until a
	// running QBUF has finished its frames.
	std::lock_guard<std::mutex> lock(mutex_);
	// Once the device is gone, each request is answered here, before any handler runs, and leaves
	// no trace line.
	if (gone_)
		return -ENODEV;
	switch (request) {
	case VIDIOC_QUERYCAP:
		return querycap(static_cast<v4l2_capability *>(arg));
	case VIDIOC_ENUM_FMT:
		return enumFormat(static_cast<v4l2_fmtdesc *>(arg));
	case VIDIOC_S_FMT:
		return setFormat(static_cast<v4l2_format *>(arg));
	case VIDIOC_S_PARM: {
		auto *parm = static_cast<v4l2_streamparm *>(arg);
		// The frame period is checked for its queue type and traced, but not stored.
		const int result = parm->type == kOutputType ? 0 : -EINVAL;
		const v4l2_fract &period = parm->parm.output.timeperframe;
		trace("VIDIOC_S_PARM", parm->type, result,
		      ",\"timeperframe\":[" + std::to_string(period.numerator) + "," +
			      std::to_string(period.denominator) + "]");
		return result;
	}
	case VIDIOC_S_EXT_CTRLS:
		return setControls(static_cast<v4l2_ext_controls *>(arg));
	case VIDIOC_S_SELECTION:
		return setSelection(static_cast<v4l2_selection *>(arg));
	case VIDIOC_REQBUFS:
		return requestBuffers(static_cast<v4l2_requestbuffers *>(arg));
	case VIDIOC_QUERYBUF:
		return queryBuffer(static_cast<v4l2_buffer *>(arg));
	case VIDIOC_QBUF:
		return queueBuffer(static_cast<v4l2_buffer *>(arg));
	case VIDIOC_DQBUF:
		return dequeueBuffer(static_cast<v4l2_buffer *>(arg));
	case VIDIOC_STREAMON:
		return stream(uint32_t(*static_cast<int *>(arg)), true);
	case VIDIOC_STREAMOFF:
		return stream(uint32_t(*static_cast<int *>(arg)), false);
	default:
		return -ENOTTY;
	}
}

int EncoderDevice::querycap(v4l2_capability *caps)
{
	std::memset(caps, 0, sizeof(*caps));
	// Copying at most one byte less than the field, after the memset, keeps the terminating zero
	// even for a driver name that is too long.
	std::strncpy(reinterpret_cast<char *>(caps->driver), description_.driver.c_str(),
		     sizeof(caps->driver) - 1);
	std::strncpy(reinterpret_cast<char *>(caps->card), "Simulated H.264 encoder",
		     sizeof(caps->card) - 1);
	std::strncpy(reinterpret_cast<char *>(caps->bus_info), "platform:lentora-sim",
		     sizeof(caps->bus_info) - 1);
	caps->device_caps = V4L2_CAP_VIDEO_M2M_MPLANE | V4L2_CAP_STREAMING;
	caps->capabilities = caps->device_caps | V4L2_CAP_DEVICE_CAPS;
	trace("VIDIOC_QUERYCAP", 0, 0);
	return 0;
}

int EncoderDevice::enumFormat(v4l2_fmtdesc *desc)
{
	std::vector<uint32_t> formats;
	if (desc->type == kCaptureType)
		formats = { V4L2_PIX_FMT_H264 };
	else if (desc->type == kOutputType)
		formats = description_.outputFormats;
	else
		return -EINVAL;
	// This is how a caller's enumeration ends: it counts the index up until EINVAL.
	if (desc->index >= formats.size())
		return -EINVAL;
	// Both inputs are saved first because the memset clears the structure they arrive in.
	const uint32_t type = desc->type, index = desc->index;
	std::memset(desc, 0, sizeof(*desc));
	desc->type = type;
	desc->index = index;
	desc->pixelformat = formats[index];
	if (formats[index] == V4L2_PIX_FMT_H264)
		desc->flags = V4L2_FMT_FLAG_COMPRESSED;
	return 0;
}

int EncoderDevice::setFormat(v4l2_format *format)
{
	const uint32_t type = format->type;
	if (type != kOutputType && type != kCaptureType)
		return -EINVAL;
	Queue &queue = queueOf(type);
	auto result = [&](int value) {
		trace("VIDIOC_S_FMT", type, value);
		return value;
	};
	// Formats are fixed while a queue has buffers.
	if (!queue.buffers.empty())
		return result(-EBUSY);
	v4l2_pix_format_mplane &pix = format->fmt.pix_mp;
	// Sizes are adjusted rather than refused, and the caller reads the result back. They become
	// even, as 4:2:0 chroma needs, and stay between 32 and the maximum: with a maximum of 1920,
	// 1921 becomes 1920 and 20 becomes 32.
	pix.width = std::clamp<uint32_t>(pix.width & ~1u, 32, description_.maxWidth);
	pix.height = std::clamp<uint32_t>(pix.height & ~1u, 32, description_.maxHeight);
	pix.field = V4L2_FIELD_NONE;
	pix.num_planes = 1;
	if (type == kCaptureType) {
		pix.pixelformat = V4L2_PIX_FMT_H264;
		pix.plane_fmt[0].bytesperline = 0;
		// The caller's size is kept when it is larger than half a byte per pixel. For 1920x1080
		// the least is 1036800 bytes.
		pix.plane_fmt[0].sizeimage =
			std::max<uint32_t>(pix.plane_fmt[0].sizeimage, pix.width * pix.height / 2);
		width_ = pix.width;
		height_ = pix.height;
		codedBytes_ = pix.plane_fmt[0].sizeimage;
		capture_.formatSet = true;
		return result(0);
	}
	// The raw format follows the coded one: the coded format is set first.
	if (!capture_.formatSet)
		return result(-EINVAL);
	if (description_.formatRefused)
		return result(-EINVAL);
	// An unknown pixel format is replaced by the first one on offer, not refused. The list must
	// not be empty here, which the scenario loader checks.
	if (std::find(description_.outputFormats.begin(), description_.outputFormats.end(),
		      pix.pixelformat) == description_.outputFormats.end())
		pix.pixelformat = description_.outputFormats.front();
	outputFormat_ = pix.pixelformat;
	stride_ = alignUp(pix.width, description_.strideAlignment);
	lumaRows_ = alignUp(pix.height, description_.heightAlignment);
	// Size of a padded 4:2:0 frame. For 1920x1080 with alignments of 32 and 16 the stride is 1920
	// and the rows are 1088, so a frame takes 1920 * 1088 * 3 / 2 = 3133440 bytes.
	frameBytes_ = stride_ * lumaRows_ * 3 / 2;
	pix.plane_fmt[0].bytesperline = stride_;
	pix.plane_fmt[0].sizeimage = frameBytes_;
	// Stored before the height given back is padded, so a 1080-row stream keeps height_ at 1080
	// even when the caller reads 1088.
	width_ = pix.width;
	height_ = pix.height;
	if (description_.alignedFormatHeight)
		pix.height = lumaRows_;
	output_.formatSet = true;
	return result(0);
}

int EncoderDevice::setSelection(v4l2_selection *selection)
{
	// The visible rectangle of the raw frames: what is encoded, within the OUTPUT format.
	const v4l2_rect &r = selection->r;
	auto result = [&](int value) {
		trace("VIDIOC_S_SELECTION", selection->type, value,
		      ",\"rect\":[" + std::to_string(r.left) + "," + std::to_string(r.top) + "," +
			      std::to_string(r.width) + "," + std::to_string(r.height) + "]");
		return value;
	};
	if (selection->type != kOutputType || selection->target != V4L2_SEL_TGT_CROP ||
	    !output_.formatSet)
		return result(-EINVAL);
	if (output_.streaming)
		return result(-EBUSY);
	// The crop must start at the top left corner, and it is limited by the padded stride and rows,
	// not by the format's visible size. Even sizes keep the chroma planes at exactly half.
	if (r.left != 0 || r.top != 0 || r.width < 32 || r.height < 32 || r.width % 2 ||
	    r.height % 2 || r.width > stride_ || r.height > lumaRows_)
		return result(-EINVAL);
	// Only the visible size changes. The stride and luma rows still describe the buffer, so the
	// chroma of a cropped frame is found at the same place.
	width_ = r.width;
	height_ = r.height;
	return result(0);
}

int EncoderDevice::setControls(v4l2_ext_controls *controls)
{
	auto result = [&](int value) {
		trace("VIDIOC_S_EXT_CTRLS", 0, value);
		return value;
	};
	if (controls->which != V4L2_CTRL_WHICH_CUR_VAL && controls->which != 0)
		return result(-EINVAL);
	// Controls take effect one by one. When the one at index 2 is refused, those at 0 and 1 stay
	// stored and error_idx is 2. Bitrate, period and profile are read by openEncoder, while the
	// header and key frame switches are read for each frame.
	for (uint32_t i = 0; i < controls->count; i++) {
		const v4l2_ext_control &control = controls->controls[i];
		switch (control.id) {
		case V4L2_CID_MPEG_VIDEO_BITRATE:
			bitrate_ = control.value;
			break;
		case V4L2_CID_MPEG_VIDEO_H264_I_PERIOD:
		case V4L2_CID_MPEG_VIDEO_GOP_SIZE:
			// Both control ids set the same period, and zero or a negative value becomes 1.
			iPeriod_ = std::max(control.value, 1);
			break;
		case V4L2_CID_MPEG_VIDEO_H264_PROFILE:
			if (!description_.profiles.count(control.value)) {
				controls->error_idx = i;
				return result(-EINVAL);
			}
			profile_ = control.value;
			break;
		case V4L2_CID_MPEG_VIDEO_REPEAT_SEQ_HEADER:
			if (!description_.repeatSequenceHeader) {
				controls->error_idx = i;
				return result(-EINVAL);
			}
			repeatHeader_ = control.value != 0;
			break;
		case V4L2_CID_MPEG_VIDEO_FORCE_KEY_FRAME:
			// Acts as a button: the value is ignored, and the next encoded frame clears the flag.
			forceKey_ = true;
			break;
		default:
			controls->error_idx = i;
			return result(-EINVAL);
		}
	}
	return result(0);
}

int EncoderDevice::requestBuffers(v4l2_requestbuffers *request)
{
	const uint32_t type = request->type;
	auto result = [&](int value) {
		trace("VIDIOC_REQBUFS", type, value);
		return value;
	};
	if (type != kOutputType && type != kCaptureType)
		return result(-EINVAL);
	// Raw frames may come in the caller's buffers (DMABUF); coded ones go to the device's own.
	const bool dmabuf = request->memory == V4L2_MEMORY_DMABUF && type == kOutputType &&
			    !description_.dmabufRefused;
	if (request->memory != V4L2_MEMORY_MMAP && !dmabuf)
		return result(-EINVAL);
	Queue &queue = queueOf(type);
	if (queue.streaming)
		return result(-EBUSY);
	request->capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP;
	if (type == kOutputType && !description_.dmabufRefused)
		request->capabilities |= V4L2_BUF_CAP_SUPPORTS_DMABUF;
	if (request->count == 0) {
		// Must come before the buffers are cleared, since the duplicated descriptors are known
		// only from there.
		releaseAllDmabufs(queue);
		queue.memory = V4L2_MEMORY_MMAP;
		queue.buffers.clear();
		queue.queued.clear();
		queue.done.clear();
		return result(0);
	}
	// Buffers are sized by the formats: both are set first.
	if (!output_.formatSet || !capture_.formatSet || !queue.buffers.empty())
		return result(-EINVAL);
	request->count = std::min(request->count, kMaxBuffers);
	const uint32_t length = type == kOutputType ? frameBytes_ : codedBytes_;
	queue.memory = request->memory;
	if (dmabuf) {
		// The memory is the caller's: a buffer is its format's minimum size until queued.
		queue.buffers.assign(request->count, Buffer{ 0, length });
		return result(0);
	}
	const uint32_t pageSize = uint32_t(sysconf(_SC_PAGESIZE));
	for (uint32_t i = 0; i < request->count; i++) {
		Buffer buffer;
		// memSize_ is shared by both queues and only grows, so each new memfd buffer gets an
		// offset of its own, by which mmap finds it. Offsets are page multiples because mmap
		// demands it: with 4096-byte pages, a first buffer of 1036800 bytes puts the second at
		// 1040384.
		buffer.offset = uint32_t(memSize_);
		buffer.length = length;
		memSize_ += alignUp(length, pageSize);
		queue.buffers.push_back(buffer);
	}
	if (ftruncate(memFd_, off_t(memSize_)) < 0)
		return result(-ENOMEM);
	return result(0);
}

bool EncoderDevice::validBufferArgument(const v4l2_buffer *buffer, Queue *&queue)
{
	if (buffer->type != kOutputType && buffer->type != kCaptureType)
		return false;
	queue = &queueOf(buffer->type);
	// In the multi-planar API, length is the number of entries in m.planes, so at least one must
	// be there. The queue pointer may be used only after a true result.
	return buffer->memory == queue->memory && buffer->length >= 1 && buffer->m.planes;
}

int EncoderDevice::queryBuffer(v4l2_buffer *buffer)
{
	Queue *queue;
	if (!validBufferArgument(buffer, queue) || buffer->index >= queue->buffers.size())
		return -EINVAL;
	const Buffer &own = queue->buffers[buffer->index];
	buffer->length = 1;
	buffer->m.planes[0].length = own.length;
	// The descriptor is -1 until the buffer has been queued once. For MMAP the offset is the token
	// that the caller hands to mmap.
	if (queue->memory == V4L2_MEMORY_DMABUF)
		buffer->m.planes[0].m.fd = own.callerFd;
	else
		buffer->m.planes[0].m.mem_offset = own.offset;
	return 0;
}

void *EncoderDevice::mmap(void *address, size_t length, int protection, int flags, off_t offset)
{
	std::lock_guard<std::mutex> lock(mutex_);
	for (const Queue *queue : { &output_, &capture_ })
		for (const Buffer &buffer : queue->buffers)
			if (off_t(buffer.offset) == offset && length <= buffer.length)
				return ::mmap(address, length, protection, flags, memFd_, offset);
	errno = EINVAL;
	return nullptr;
}

int EncoderDevice::queueBuffer(v4l2_buffer *buffer)
{
	Queue *queue;
	if (!validBufferArgument(buffer, queue))
		return -EINVAL;
	const bool dmabuf = queue->memory == V4L2_MEMORY_DMABUF;
	auto result = [&](int value) {
		trace("VIDIOC_QBUF", buffer->type, value,
		      dmabuf ? ",\"memory\":\"DMABUF\",\"fd\":" +
				       std::to_string(buffer->m.planes[0].m.fd)
			     : std::string());
		return value;
	};
	// The queued mark stays set until DQBUF or STREAMOFF, so a buffer that is encoded but not yet
	// dequeued is refused too.
	if (buffer->index >= queue->buffers.size() || queue->buffers[buffer->index].queued)
		return result(-EINVAL);
	Buffer &own = queue->buffers[buffer->index];
	if (dmabuf) {
		// Attaching comes before any change of the queue, so a refused descriptor leaves the
		// buffer with the caller.
		const int attached = attachDmabuf(own, buffer->m.planes[0]);
		if (attached < 0)
			return result(attached);
	}
	own.queued = true;
	own.flags = 0;
	if (buffer->type == kOutputType) {
		own.bytesused = buffer->m.planes[0].bytesused;
		// Kept so that the coded buffer can carry the timestamp of its raw frame.
		own.timestamp = buffer->timestamp;
	}
	queue->queued.push_back(buffer->index);
	process();
	// process() may have made the device go away, in which case this same call already reports it.
	return result(gone_ ? -ENODEV : 0);
}

int EncoderDevice::dequeueBuffer(v4l2_buffer *buffer)
{
	Queue *queue;
	if (!validBufferArgument(buffer, queue))
		return -EINVAL;
	if (!queue->streaming)
		return -EINVAL;
	// Never waits: the caller polls the eventfd and tries again.
	if (queue->done.empty())
		return -EAGAIN;
	const uint32_t index = queue->done.front();
	queue->done.pop_front();
	Buffer &own = queue->buffers[index];
	own.queued = false;
	buffer->index = index;
	buffer->flags = own.flags | V4L2_BUF_FLAG_MAPPED;
	buffer->timestamp = own.timestamp;
	buffer->field = V4L2_FIELD_NONE;
	buffer->m.planes[0].bytesused = own.bytesused;
	buffer->m.planes[0].length = own.length;
	buffer->m.planes[0].data_offset = own.dataOffset;
	if (queue->memory == V4L2_MEMORY_DMABUF)
		buffer->m.planes[0].m.fd = own.callerFd;
	// The eventfd stays readable while coded buffers remain, and is reset when the last one is
	// taken.
	if (buffer->type == kCaptureType && capture_.done.empty())
		drainReady();
	return 0;
}

int EncoderDevice::stream(uint32_t type, bool on)
{
	auto result = [&](int value) {
		trace(on ? "VIDIOC_STREAMON" : "VIDIOC_STREAMOFF", type, value);
		return value;
	};
	if (type != kOutputType && type != kCaptureType)
		return result(-EINVAL);
	Queue &queue = queueOf(type);
	if (on) {
		if (queue.buffers.empty())
			return result(-EINVAL);
		queue.streaming = true;
		// The queues may start in either order; the encoder is opened by whichever comes second
		// and is kept across a later STREAMOFF.
		if (output_.streaming && capture_.streaming && !encoder_ && !openEncoder())
			return result(-EIO);
		// Frames queued before streaming began are encoded now.
		process();
		return result(0);
	}
	// STREAMOFF gives every buffer back to the caller, done or not.
	queue.streaming = false;
	releaseAllDmabufs(queue);
	for (Buffer &buffer : queue.buffers)
		buffer.queued = false;
	queue.queued.clear();
	queue.done.clear();
	if (type == kCaptureType)
		drainReady();
	return result(0);
}

bool EncoderDevice::openEncoder()
{
	if (WelsCreateSVCEncoder(&encoder_) != 0 || !encoder_)
		return false;
	// The device encodes as the engine's software encoder does: the same stream settings.
	lcam::Openh264Stream stream;
	stream.width = int(width_);
	stream.height = int(height_);
	stream.bitrate = bitrate_;
	stream.keyframeInterval = uint32_t(iPeriod_);
	// Baseline, constrained baseline and any other accepted profile are encoded as baseline.
	stream.profile = profile_ == V4L2_MPEG_VIDEO_H264_PROFILE_HIGH	 ? PRO_HIGH
			 : profile_ == V4L2_MPEG_VIDEO_H264_PROFILE_MAIN ? PRO_MAIN
									 : PRO_BASELINE;
	if (lcam::initializeOpenh264(*encoder_, stream) != 0)
		return false;
	// Room for one unpadded I420 frame, 3110400 bytes for 1920x1080.
	planar_.resize(size_t(width_) * height_ * 3 / 2);
	return true;
}

void EncoderDevice::process()
{
	if (!output_.streaming || !capture_.streaming || !encoder_)
		return;
	for (;;) {
		// Parameter sets held for a capture buffer of their own go first.
		if (!pendingHeaders_.empty()) {
			if (capture_.queued.empty())
				return;
			std::vector<uint8_t> unit = std::move(pendingHeaders_.front());
			pendingHeaders_.pop_front();
			finishCapture(unit.data(), unit.size(), 0, timeval{}, false);
			continue;
		}
		// Each frame needs a raw and a coded buffer; whichever queue runs out ends the loop, and
		// the next QBUF resumes it.
		if (output_.queued.empty() || capture_.queued.empty() || gone_)
			return;
		const uint32_t index = output_.queued.front();
		output_.queued.pop_front();
		encodeOne(index);
	}
}

void EncoderDevice::encodeOne(uint32_t outputIndex)
{
	Buffer &input = output_.buffers[outputIndex];
	const uint64_t frame = frames_++;
	// Frames count from 0: with goneAfter 3, frames 0 to 2 are encoded and the fourth makes the
	// device go away. A negative value turns this off.
	if (description_.goneAfter >= 0 && frame >= uint64_t(description_.goneAfter)) {
		gone_ = true;
		// A device that goes away wakes whoever waits on it.
		signalReady();
		return;
	}

	// The frame as openh264 takes it: I420 without padding.
	// A DMABUF frame is read where the caller put it, mapped for this encode only.
	const bool dmabuf = output_.memory == V4L2_MEMORY_DMABUF;
	// A caller's buffer is mapped from its beginning, with the data offset added to the pointer,
	// because mmap takes only page multiples as an offset. attachDmabuf has checked that offset
	// plus frame fits.
	const size_t mappedLength = dmabuf ? size_t(input.dataOffset) + frameBytes_ : input.length;
	const uint8_t *base = nullptr;
	void *mapped =
		dmabuf ? ::mmap(nullptr, mappedLength, PROT_READ, MAP_SHARED, input.heldFd, 0)
		       : ::mmap(nullptr, mappedLength, PROT_READ, MAP_SHARED, memFd_, input.offset);
	if (mapped != MAP_FAILED)
		base = static_cast<const uint8_t *>(mapped) + (dmabuf ? input.dataOffset : 0);
	const uint32_t w = width_, h = height_;
	if (base) {
		uint8_t *y = planar_.data();
		uint8_t *cb = y + size_t(w) * h;
		uint8_t *cr = cb + size_t(w / 2) * (h / 2);
		for (uint32_t row = 0; row < h; row++)
			std::memcpy(y + size_t(row) * w, base + size_t(row) * stride_, w);
		// Chroma starts after the padded luma rows: at 1920 * 1088 = 2088960 for a 1080-row frame,
		// not at 1920 * 1080.
		const uint8_t *chroma = base + size_t(stride_) * lumaRows_;
		for (uint32_t row = 0; row < h / 2; row++) {
			if (outputFormat_ == V4L2_PIX_FMT_NV12) {
				const uint8_t *pairs = chroma + size_t(row) * stride_;
				for (uint32_t x = 0; x < w / 2; x++) {
					cb[size_t(row) * (w / 2) + x] = pairs[2 * x];
					cr[size_t(row) * (w / 2) + x] = pairs[2 * x + 1];
				}
			} else {
				// The planar layout has half the stride per chroma row, and Cr follows lumaRows_ /
				// 2 rows of Cb.
				const uint32_t cstride = stride_ / 2;
				std::memcpy(cb + size_t(row) * (w / 2),
					    chroma + size_t(row) * cstride, w / 2);
				std::memcpy(cr + size_t(row) * (w / 2),
					    chroma + size_t(cstride) * (lumaRows_ / 2) +
						    size_t(row) * cstride,
					    w / 2);
			}
		}
		munmap(mapped, mappedLength);
	}
	// The pixels are in planar_ by now, so the reference to the caller's memory can go before
	// encoding.
	if (dmabuf)
		releaseDmabuf(input);

	SSourcePicture picture;
	std::memset(&picture, 0, sizeof(picture));
	picture.iColorFormat = videoFormatI420;
	picture.iPicWidth = int(w);
	picture.iPicHeight = int(h);
	picture.iStride[0] = int(w);
	picture.iStride[1] = picture.iStride[2] = int(w / 2);
	picture.pData[0] = planar_.data();
	picture.pData[1] = planar_.data() + size_t(w) * h;
	picture.pData[2] = picture.pData[1] + size_t(w / 2) * (h / 2);
	// In milliseconds: 2 s and 500000 us give 2500.
	picture.uiTimeStamp = input.timestamp.tv_sec * 1000 + input.timestamp.tv_usec / 1000;
	if (forceKey_)
		encoder_->ForceIntraFrame(true);
	forceKey_ = false;

	SFrameBSInfo info;
	std::memset(&info, 0, sizeof(info));
	std::vector<uint8_t> unit;
	// A frame that could not be mapped is never passed to the encoder and counts as failed.
	const bool encoded = base && encoder_->EncodeFrame(&picture, &info) == cmResultSuccess;
	if (encoded)
		for (int i = 0; i < info.iLayerNum; i++) {
			const SLayerBSInfo &layer = info.sLayerInfo[i];
			size_t size = 0;
			// The NAL units of a layer lie back to back in its buffer, so the sum of their lengths
			// is the size to copy.
			for (int nal = 0; nal < layer.iNalCount; nal++)
				size += size_t(layer.pNalLengthInByte[nal]);
			unit.insert(unit.end(), layer.pBsBuf, layer.pBsBuf + size);
		}
	const bool keyframe = encoded && info.eFrameType == videoFrameTypeIDR;

	// The OUTPUT buffer is done with: back to the caller.
	output_.done.push_back(outputIndex);

	// Parameter sets: repeated before every keyframe only when asked to, else the first time.
	std::vector<uint8_t> header, picturePart;
	for (const auto &[start, end] : nalUnits(unit)) {
		std::vector<uint8_t> &to =
			isParameterSet(nalType(unit, start)) ? header : picturePart;
		to.insert(to.end(), unit.begin() + start, unit.begin() + end);
	}
	// Frame 0 keeps its parameter sets in any case.
	if (keyframe && frame > 0 && !repeatHeader_)
		header.clear();
	// A frame with an injected error has still been encoded, so openh264's state moves on as for
	// any other frame.
	const bool failed = description_.dequeueErrors.count(frame) > 0 || !encoded;
	if (description_.separateHeader && !header.empty() && !failed) {
		finishCapture(header.data(), header.size(), 0, input.timestamp, false);
		if (capture_.queued.empty()) {
			// The parameter sets took the last free coded buffer, so the picture part waits;
			// process() hands it out before it starts another frame.
			pendingHeaders_.push_back(picturePart);
			return;
		}
		finishCapture(picturePart.data(), picturePart.size(), V4L2_BUF_FLAG_KEYFRAME,
			      input.timestamp, false);
		return;
	}
	header.insert(header.end(), picturePart.begin(), picturePart.end());
	finishCapture(header.data(), header.size(), keyframe ? V4L2_BUF_FLAG_KEYFRAME : 0,
		      input.timestamp, failed);
}

void EncoderDevice::finishCapture(const uint8_t *data, size_t size, uint32_t flags,
				  const timeval &stamp, bool failed)
{
	// The caller must have checked that a coded buffer is queued.
	const uint32_t index = capture_.queued.front();
	capture_.queued.pop_front();
	Buffer &buffer = capture_.buffers[index];
	// Limited to the buffer's length, so that the write cannot run into the next buffer of the
	// memfd.
	size = std::min<size_t>(size, buffer.length);
	if (pwrite(memFd_, data, size, off_t(buffer.offset)) != ssize_t(size))
		failed = true;
	buffer.bytesused = failed ? 0 : uint32_t(size);
	buffer.flags = flags | (failed ? V4L2_BUF_FLAG_ERROR : 0);
	buffer.timestamp = stamp;
	capture_.done.push_back(index);
	signalReady();
}

int EncoderDevice::attachDmabuf(Buffer &own, const v4l2_plane &plane)
{
	// The kernel looks the descriptor up as a dma-buf: one that is not open, or too small
	// for a frame of the format from its data offset, is refused.
	struct stat status;
	if (description_.dmabufImportRefused || plane.m.fd < 0 || fstat(plane.m.fd, &status) < 0)
		return -EINVAL;
	const uint64_t size = uint64_t(status.st_size);
	// A plane length of 0 stands for the whole file.
	const uint64_t length = plane.length ? plane.length : size;
	// The sum is made in 64 bits so that a large offset cannot wrap. With frames of 3133440 bytes
	// and an offset of 4096, at least 3137536 bytes are needed.
	if (length > size || length < frameBytes_ ||
	    uint64_t(plane.data_offset) + frameBytes_ > length ||
	    (plane.bytesused && plane.data_offset >= plane.bytesused))
		return -EINVAL;
	// The duplicate keeps the memory reachable even if the caller closes its descriptor before the
	// frame is encoded.
	const int held = fcntl(plane.m.fd, F_DUPFD_CLOEXEC, 0);
	if (held < 0)
		return -EINVAL;
	// Dropped only once the new descriptor is held, so a refusal leaves the buffer as it was.
	releaseDmabuf(own);
	own.heldFd = held;
	own.callerFd = plane.m.fd;
	own.dataOffset = plane.data_offset;
	own.length = uint32_t(length);
	return 0;
}

void EncoderDevice::releaseDmabuf(Buffer &buffer)
{
	if (buffer.heldFd >= 0)
		close(buffer.heldFd);
	// The -1 makes a second release harmless. callerFd stays, since DQBUF still reports it.
	buffer.heldFd = -1;
}

void EncoderDevice::releaseAllDmabufs(Queue &queue)
{
	for (Buffer &buffer : queue.buffers)
		releaseDmabuf(buffer);
}

void EncoderDevice::signalReady()
{
	const uint64_t one = 1;
	if (write(eventFd_, &one, sizeof(one)) < 0) {
		// The counter is far from full: a write that fails has nothing to add.
	}
}

void EncoderDevice::drainReady()
{
	uint64_t count;
	// One read resets the counter to zero, however many buffers were signalled. The descriptor is
	// opened non-blocking, so a read at zero returns at once instead of waiting with the mutex
	// held.
	if (read(eventFd_, &count, sizeof(count)) < 0) {
		// Not readable: nothing was signalled.
	}
}

} // namespace simv4l2
