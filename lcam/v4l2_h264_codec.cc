// The V4L2 memory-to-memory session: a board's hardware H.264 encoder, driven through the
// stateful encoder interface of the Linux media API.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include <linux/videodev2.h>

#include "lcam/debug_log.h"
#include "lcam/dma_heap_buffer.h"
#include "lcam/h264_codec.h"
#include "lcam/v4l2_raw_layout.h"

namespace lcam {

namespace {

constexpr unsigned int kMaxDeviceNumber = 64; // /dev/video0 to /dev/video63
constexpr unsigned int kBufferCount = 4;      // of each queue
// A hardware encoder takes a few milliseconds a frame; a frame that has not come out after
// this long is lost, and the device with it.
constexpr int kFrameTimeoutMs = 2000;
// Rows a driver may add below a frame for its alignment (bcm2835-codec: up to 15); a taller
// height is another size.
constexpr uint32_t kMaxPaddedRows = 64;

constexpr uint32_t kOutputType = V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE;
constexpr uint32_t kCaptureType = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;

std::string errnoText(int error)
{
	return std::strerror(error);
}

// ioctl, retried when a signal interrupts it.
int xioctl(int fd, unsigned long request, void *arg)
{
	int ret;
	do {
		ret = ioctl(fd, request, arg);
	} while (ret < 0 && errno == EINTR);
	return ret;
}

bool offersFormat(int fd, uint32_t type, uint32_t pixelformat)
{
	for (uint32_t index = 0;; index++) {
		v4l2_fmtdesc desc{};
		desc.index = index;
		desc.type = type;
		if (xioctl(fd, VIDIOC_ENUM_FMT, &desc) < 0)
			return false;
		if (desc.pixelformat == pixelformat)
			return true;
	}
}

std::string fourcc(uint32_t format)
{
	// The names libcamera and the documentation use; V4L2 calls them YU12 and NV12.
	if (format == V4L2_PIX_FMT_YUV420)
		return "YUV420";
	std::string text;
	for (int i = 0; i < 4; i++)
		text += char((format >> (8 * i)) & 0xff);
	return text;
}

int v4l2Profile(H264Profile profile)
{
	switch (profile) {
	case H264Profile::Baseline:
		break;
	case H264Profile::Main:
		return V4L2_MPEG_VIDEO_H264_PROFILE_MAIN;
	case H264Profile::High:
		return V4L2_MPEG_VIDEO_H264_PROFILE_HIGH;
	}
	return V4L2_MPEG_VIDEO_H264_PROFILE_CONSTRAINED_BASELINE;
}

// Whether an Annex B unit holds a slice (NAL types 1 and 5), and whether it holds parameter
// sets (7 and 8) before it.
struct UnitContents {
	bool slice = false;
	bool parameterSets = false;
};

UnitContents contents(const uint8_t *data, size_t size)
{
	UnitContents found;
	for (size_t i = 0; i + 3 < size; i++) {
		if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1)
			continue;
		const int type = data[i + 3] & 0x1f;
		if (type == 1 || type == 5)
			found.slice = true;
		else if ((type == 7 || type == 8) && !found.slice)
			found.parameterSets = true;
		i += 3;
	}
	return found;
}

// The argument of VIDIOC_QUERYBUF, VIDIOC_QBUF and VIDIOC_DQBUF for a buffer of one plane.
struct PlaneBuffer {
	explicit PlaneBuffer(uint32_t type, uint32_t index = 0, uint32_t memory = V4L2_MEMORY_MMAP)
	{
		buffer.type = type;
		buffer.memory = memory;
		buffer.index = index;
		buffer.length = 1;
		buffer.m.planes = &plane;
	}
	// buffer points at plane: neither copied nor moved.
	PlaneBuffer(const PlaneBuffer &) = delete;
	PlaneBuffer &operator=(const PlaneBuffer &) = delete;

	v4l2_plane plane{};
	v4l2_buffer buffer{};
};

struct Mapping {
	uint8_t *data = nullptr;
	size_t length = 0;
};

class V4l2Codec : public H264Codec
{
public:
	V4l2Codec(std::string path, int fd, const H264Settings &settings)
		: path_(std::move(path)), fd_(fd), settings_(settings)
	{
	}
	~V4l2Codec() override
	{
		if (streaming_) {
			int type = kOutputType;
			xioctl(fd_, VIDIOC_STREAMOFF, &type);
			type = kCaptureType;
			xioctl(fd_, VIDIOC_STREAMOFF, &type);
		}
		unmap(outputs_);
		unmap(captures_);
		// Freeing the buffers before close() lets the driver release them at once.
		for (uint32_t type : { kOutputType, kCaptureType }) {
			v4l2_requestbuffers request{};
			request.count = 0;
			request.type = type;
			request.memory =
				type == kOutputType ? outputMemory_ : uint32_t(V4L2_MEMORY_MMAP);
			xioctl(fd_, VIDIOC_REQBUFS, &request);
		}
		// The device has let go of every dma-buf with its buffers: the staging ones go now.
		staging_.clear();
		close(fd_);
	}

	const char *name() const override { return "v4l2"; }
	bool lost() const override { return lost_; }
	std::string device() const override { return path_; }

	// The initialisation sequence of a stateful encoder: coded format on CAPTURE, raw format
	// on OUTPUT, frame interval, controls, buffers on both queues, CAPTURE buffers queued,
	// streaming on both. False with the reason when the device refuses a step.
	bool open(std::string &error)
	{
		if (!setCodedFormat(error) || !setRawFormat(error))
			return false;

		v4l2_streamparm parm{};
		parm.type = kOutputType;
		parm.parm.output.timeperframe.numerator = 1;
		parm.parm.output.timeperframe.denominator = settings_.frameRate;
		xioctl(fd_, VIDIOC_S_PARM, &parm); // a device without it plans for its own rate

		if (!setControl(V4L2_CID_MPEG_VIDEO_H264_PROFILE, v4l2Profile(settings_.profile))) {
			error = "the device refuses profile " +
				std::to_string(int(settings_.profile));
			return false;
		}
		setControl(V4L2_CID_MPEG_VIDEO_BITRATE, int32_t(settings_.bitrate));
		setControl(V4L2_CID_MPEG_VIDEO_H264_I_PERIOD, int32_t(settings_.keyframeInterval));
		setControl(V4L2_CID_MPEG_VIDEO_GOP_SIZE, int32_t(settings_.keyframeInterval));
		// Without it the parameter sets come once: they are then put before later
		// keyframes here.
		setControl(V4L2_CID_MPEG_VIDEO_REPEAT_SEQ_HEADER, 1);

		if (!allocateOutputs(error) || !allocate(kCaptureType, captures_, error))
			return false;
		for (uint32_t index = 0; index < captures_.size(); index++)
			if (!queueCapture(index, error))
				return false;
		for (uint32_t index = 0; index < outputSlots_; index++)
			freeOutputs_.push_back(index);

		for (uint32_t type : { kOutputType, kCaptureType }) {
			int value = int(type);
			if (xioctl(fd_, VIDIOC_STREAMON, &value) < 0) {
				error = "the device does not stream: " + errnoText(errno);
				return false;
			}
		}
		streaming_ = true;
		return true;
	}

	bool encode(const YuvPlanes &frame, uint64_t timestamp, bool keyframe, AccessUnit &out,
		    std::string &error) override
	{
		out.bytes.clear();
		out.keyframe = false;
		if (lost_) {
			error = path_ + " is gone";
			return false;
		}
		if (keyframe)
			setControl(V4L2_CID_MPEG_VIDEO_FORCE_KEY_FRAME, 1);

		uint32_t index;
		if (!takeOutput(index, error))
			return fault();
		if (outputMemory_ == V4L2_MEMORY_DMABUF) {
			if (queueDmabuf(index, frame, timestamp, error)) {
				// The frame may be the camera's own buffer: it is the caller's
				// again only once the device has given it back, whether the encode
				// worked or not.
				const bool encoded = receiveUnit(out, error);
				const int failure = errno;
				std::string reclaimError;
				if (!reclaimOutputs(reclaimError) && encoded) {
					error = reclaimError;
					return fault();
				}
				errno = failure;
				return encoded || fault();
			}
			// Not even the staging dma-bufs: memory the device's DMA cannot reach.
			if (errno != EINVAL && errno != EFAULT)
				return fault();
			if (!switchToDeviceBuffers(error) || !takeOutput(index, error))
				return fault();
		}
		if (!queueOutput(index, frame, timestamp, error))
			return fault();
		return receiveUnit(out, error) || fault();
	}

private:
	// A raw frame's OUTPUT buffer carries its capture time, which the device copies to the
	// coded frame.
	static void stamp(v4l2_buffer &buffer, uint64_t timestamp)
	{
		buffer.field = V4L2_FIELD_NONE;
		buffer.timestamp.tv_sec = time_t(timestamp / 1000000000);
		buffer.timestamp.tv_usec = suseconds_t(timestamp % 1000000000 / 1000);
	}

	// The access unit of the frame just queued, from one CAPTURE buffer or, with the
	// parameter sets in a buffer of their own, two.
	bool receiveUnit(AccessUnit &out, std::string &error)
	{
		// Parameter sets may come in a buffer of their own before the picture's.
		std::vector<uint8_t> header;
		for (;;) {
			bool isKeyframe = false;
			if (!dequeueCapture(out.bytes, isKeyframe, error))
				return false;
			const UnitContents found = contents(out.bytes.data(), out.bytes.size());
			if (!found.slice) {
				header.insert(header.end(), out.bytes.begin(), out.bytes.end());
				continue;
			}
			out.keyframe = isKeyframe;
			if (found.parameterSets || !header.empty())
				parameterSets_ =
					header.empty() ? leadingParameterSets(out.bytes) : header;
			if (!header.empty())
				out.bytes.insert(out.bytes.begin(), header.begin(), header.end());
			else if (isKeyframe && !found.parameterSets && !parameterSets_.empty())
				out.bytes.insert(out.bytes.begin(), parameterSets_.begin(),
						 parameterSets_.end());
			return true;
		}
	}

	// After a failed step, with errno its error.
	bool fault()
	{
		// ENODEV: the device went away (unbound, unplugged). Nothing it holds comes back.
		if (errno == ENODEV)
			lost_ = true;
		return false;
	}

	bool setCodedFormat(std::string &error)
	{
		v4l2_format format{};
		format.type = kCaptureType;
		format.fmt.pix_mp.width = settings_.width;
		format.fmt.pix_mp.height = settings_.height;
		format.fmt.pix_mp.pixelformat = V4L2_PIX_FMT_H264;
		format.fmt.pix_mp.num_planes = 1;
		// Room for a keyframe: half the raw frame, as the boards' encoders size it.
		format.fmt.pix_mp.plane_fmt[0].sizeimage =
			std::max<uint32_t>(settings_.width * settings_.height * 3 / 4, 512 * 1024);
		if (xioctl(fd_, VIDIOC_S_FMT, &format) < 0) {
			error = "the device refuses H.264 at " + sizeText() + ": " +
				errnoText(errno);
			return false;
		}
		if (format.fmt.pix_mp.pixelformat != V4L2_PIX_FMT_H264) {
			error = "the device gives " + fourcc(format.fmt.pix_mp.pixelformat) +
				" in place of H.264";
			return false;
		}
		return true;
	}

	bool setRawFormat(std::string &error)
	{
		// YUV420 is what the frames are packed into; NV12 is interleaved on the way.
		rawFormat_ = offersFormat(fd_, kOutputType, V4L2_PIX_FMT_YUV420)
				     ? V4L2_PIX_FMT_YUV420
				     : V4L2_PIX_FMT_NV12;
		v4l2_format format{};
		format.type = kOutputType;
		format.fmt.pix_mp.width = settings_.width;
		format.fmt.pix_mp.height = settings_.height;
		format.fmt.pix_mp.pixelformat = rawFormat_;
		format.fmt.pix_mp.num_planes = 1;
		format.fmt.pix_mp.field = V4L2_FIELD_NONE;
		if (xioctl(fd_, VIDIOC_S_FMT, &format) < 0) {
			error = "format refused: " + fourcc(rawFormat_) + " " + sizeText() + ": " +
				errnoText(errno);
			return false;
		}
		const v4l2_pix_format_mplane &given = format.fmt.pix_mp;
		// A driver adjusts what it cannot do: another format, another size, or planes it
		// would need apart. A height rounded up is the rows of its buffers (bcm2835-codec
		// pads them to 16); the crop then says which of them are the picture.
		const bool paddedRows = given.height > settings_.height &&
					given.height < settings_.height + kMaxPaddedRows;
		if (given.pixelformat != rawFormat_ || given.width != settings_.width ||
		    (given.height != settings_.height && !paddedRows) || given.num_planes != 1 ||
		    given.plane_fmt[0].bytesperline < settings_.width) {
			error = "format refused: asked for " + fourcc(rawFormat_) + " " +
				sizeText() + ", the device gives " + fourcc(given.pixelformat) +
				" " + std::to_string(given.width) + "x" +
				std::to_string(given.height) + " in " +
				std::to_string(given.num_planes) + " plane(s)";
			return false;
		}
		if (paddedRows && !cropTo(settings_.width, settings_.height)) {
			error = "format refused: the device pads " + sizeText() + " to " +
				std::to_string(given.height) + " rows and takes no crop to " +
				std::to_string(settings_.height) + ": " + errnoText(errno);
			return false;
		}
		layout_.format = rawFormat_;
		layout_.width = settings_.width;
		layout_.height = settings_.height;
		layout_.stride = given.plane_fmt[0].bytesperline;
		// Chroma follows the luma rows of the height the driver may have aligned.
		layout_.lumaRows = std::max(given.height, (given.plane_fmt[0].sizeimage * 2 / 3) /
								  layout_.stride);
		layout_.frameBytes = given.plane_fmt[0].sizeimage;
		if (layout_.frameBytes < size_t(layout_.stride) * layout_.lumaRows * 3 / 2) {
			error = "format refused: a frame of " + std::to_string(layout_.frameBytes) +
				" bytes cannot hold " + sizeText();
			return false;
		}
		return true;
	}

	// The visible rectangle of the raw frames, which the encoded stream's size follows.
	bool cropTo(uint32_t width, uint32_t height)
	{
		v4l2_selection selection{};
		selection.type = kOutputType;
		selection.target = V4L2_SEL_TGT_CROP;
		selection.r.width = width;
		selection.r.height = height;
		if (xioctl(fd_, VIDIOC_S_SELECTION, &selection) < 0)
			return false;
		errno = EINVAL; // a rectangle the driver adjusted is refused too
		return selection.r.width == width && selection.r.height == height;
	}

	bool setControl(uint32_t id, int32_t value)
	{
		v4l2_ext_control control{};
		control.id = id;
		control.value = value;
		v4l2_ext_controls controls{};
		controls.which = V4L2_CTRL_WHICH_CUR_VAL;
		controls.count = 1;
		controls.controls = &control;
		return xioctl(fd_, VIDIOC_S_EXT_CTRLS, &controls) == 0;
	}

	bool allocate(uint32_t type, std::vector<Mapping> &mappings, std::string &error)
	{
		v4l2_requestbuffers request{};
		request.count = kBufferCount;
		request.type = type;
		request.memory = V4L2_MEMORY_MMAP;
		if (xioctl(fd_, VIDIOC_REQBUFS, &request) < 0 || request.count == 0) {
			error = std::string(type == kOutputType ? "OUTPUT" : "CAPTURE") +
				" buffers refused: " + errnoText(errno);
			return false;
		}
		for (uint32_t index = 0; index < request.count; index++) {
			PlaneBuffer query(type, index);
			const v4l2_plane &plane = query.plane;
			if (xioctl(fd_, VIDIOC_QUERYBUF, &query.buffer) < 0) {
				error = "buffer " + std::to_string(index) +
					" unknown: " + errnoText(errno);
				return false;
			}
			void *data = mmap(nullptr, plane.length, PROT_READ | PROT_WRITE, MAP_SHARED,
					  fd_, plane.m.mem_offset);
			if (data == MAP_FAILED) {
				error = "buffer " + std::to_string(index) +
					" cannot be mapped: " + errnoText(errno);
				return false;
			}
			mappings.push_back({ static_cast<uint8_t *>(data), plane.length });
		}
		return true;
	}

	void unmap(std::vector<Mapping> &mappings)
	{
		for (const Mapping &mapping : mappings)
			munmap(mapping.data, mapping.length);
		mappings.clear();
	}

	// The OUTPUT queue: the camera's dma-bufs where the device imports them, with staging
	// dma-bufs for the frames that cannot be read in place (a queue's memory is fixed when its
	// buffers are requested); else the device's own buffers, filled by a copy.
	bool allocateOutputs(std::string &error)
	{
		std::string why;
		if (importDmabufs(why))
			return true;
		debugLog("H.264 " + path_ +
			 ": frames are copied into the device's buffers: " + why);
		if (!allocate(kOutputType, outputs_, error))
			return false;
		outputSlots_ = uint32_t(outputs_.size());
		return true;
	}

	bool importDmabufs(std::string &why)
	{
		for (unsigned int n = 0; n < kBufferCount; n++) {
			std::unique_ptr<DmaHeapBuffer> buffer =
				DmaHeapBuffer::allocate(layout_.frameBytes, why);
			if (!buffer) {
				staging_.clear();
				return false;
			}
			staging_.push_back(std::move(buffer));
		}
		v4l2_requestbuffers request{};
		request.count = kBufferCount;
		request.type = kOutputType;
		request.memory = V4L2_MEMORY_DMABUF;
		if (xioctl(fd_, VIDIOC_REQBUFS, &request) < 0 || request.count == 0) {
			why = "the device takes no dma-bufs (" + errnoText(errno) + ")";
			staging_.clear();
			return false;
		}
		staging_.resize(std::min<size_t>(request.count, staging_.size()));
		outputSlots_ = uint32_t(staging_.size());
		outputMemory_ = V4L2_MEMORY_DMABUF;
		debugLog("H.264 " + path_ + ": frames reach the device as dma-bufs (" +
			 describeLayout() + "), copies into " + staging_.front()->heap());
		return true;
	}

	// A device that took dma-bufs but imports none of them: the OUTPUT queue is stopped (which
	// gives every buffer back), its buffers are requested again as the device's own, and the
	// session goes on with copies into them, from a keyframe.
	bool switchToDeviceBuffers(std::string &error)
	{
		const std::string refusal = error;
		int type = int(kOutputType);
		v4l2_requestbuffers request{};
		request.type = kOutputType;
		request.memory = V4L2_MEMORY_DMABUF;
		if (xioctl(fd_, VIDIOC_STREAMOFF, &type) < 0 ||
		    xioctl(fd_, VIDIOC_REQBUFS, &request) < 0) {
			error = "the device keeps its dma-bufs: " + errnoText(errno);
			return false;
		}
		staging_.clear();
		freeOutputs_.clear();
		outputMemory_ = V4L2_MEMORY_MMAP;
		if (!allocate(kOutputType, outputs_, error))
			return false;
		outputSlots_ = uint32_t(outputs_.size());
		for (uint32_t index = 0; index < outputSlots_; index++)
			freeOutputs_.push_back(index);
		if (xioctl(fd_, VIDIOC_STREAMON, &type) < 0) {
			error = "the device does not stream: " + errnoText(errno);
			return false;
		}
		setControl(V4L2_CID_MPEG_VIDEO_FORCE_KEY_FRAME, 1);
		debugLog("H.264 " + path_ + ": the device imports no dma-buf (" + refusal +
			 "): frames are copied into its own buffers from now on");
		return true;
	}

	// Queues the camera's buffer itself when the device reads the frame there, else a copy
	// in the slot's staging dma-buf.
	bool queueDmabuf(uint32_t index, const YuvPlanes &frame, uint64_t timestamp,
			 std::string &error)
	{
		if (importCameraBuffers_) {
			const DmabufPlacement placement = placeInDmabuf(frame, layout_);
			if (placement.fd >= 0) {
				if (queueDmabufSlot(index, placement.fd, placement.offset,
						    placement.bytes, timestamp))
					return true;
				if (errno != EINVAL)
					return refuseOutput(index, error);
				// Not a buffer this device can import (memory it cannot reach,
				// or no dma-buf at all): no later one will do better.
				importCameraBuffers_ = false;
				debugLog("H.264 " + path_ +
					 ": the device refuses the camera's buffers (" +
					 errnoText(EINVAL) + "): frames are copied into dma-bufs");
			} else if (frame.dmabuf && !copyReported_) {
				copyReported_ = true;
				debugLog("H.264 " + path_ +
					 ": frames are copied into dma-bufs: " + placement.problem);
			}
		}
		const DmaHeapBuffer &staging = *staging_[index];
		staging.beginWrite();
		copyIntoLayout(frame, layout_, staging.data());
		staging.endWrite();
		return queueDmabufSlot(index, staging.fd(), 0, layout_.frameBytes, timestamp) ||
		       refuseOutput(index, error);
	}

	// The slot of a frame the device refused is free again; false, with errno kept.
	bool refuseOutput(uint32_t index, std::string &error)
	{
		const int failure = errno;
		freeOutputs_.push_back(index);
		error = "OUTPUT buffer refused: " + errnoText(failure);
		errno = failure;
		return false;
	}

	bool queueDmabufSlot(uint32_t index, int fd, uint64_t offset, uint64_t bytes,
			     uint64_t timestamp)
	{
		PlaneBuffer queued(kOutputType, index, V4L2_MEMORY_DMABUF);
		queued.plane.m.fd = fd;
		queued.plane.data_offset = uint32_t(offset);
		queued.plane.bytesused = uint32_t(bytes);
		queued.plane.length = 0; // the whole dma-buf
		v4l2_buffer &buffer = queued.buffer;
		stamp(buffer, timestamp);
		return xioctl(fd_, VIDIOC_QBUF, &buffer) == 0;
	}

	// Waits until the device has given back every OUTPUT buffer, so that none of the
	// camera's buffers is read after its frame is done. A device that does not give one back
	// in time has its OUTPUT queue stopped, which takes every buffer from it, and started
	// again; a device gone reads nothing more.
	bool reclaimOutputs(std::string &error)
	{
		const auto deadline = std::chrono::steady_clock::now() +
				      std::chrono::milliseconds(kFrameTimeoutMs);
		while (freeOutputs_.size() < outputSlots_) {
			PlaneBuffer done(kOutputType, 0, V4L2_MEMORY_DMABUF);
			if (xioctl(fd_, VIDIOC_DQBUF, &done.buffer) == 0) {
				freeOutputs_.push_back(done.buffer.index);
				continue;
			}
			if (errno == ENODEV) {
				error = "dequeue error (OUTPUT): " + errnoText(errno);
				return false;
			}
			std::string waitError;
			if (errno != EAGAIN || std::chrono::steady_clock::now() >= deadline ||
			    !wait(POLLOUT, waitError))
				return restartOutput(error);
		}
		return true;
	}

	bool restartOutput(std::string &error)
	{
		int type = int(kOutputType);
		if (xioctl(fd_, VIDIOC_STREAMOFF, &type) < 0 ||
		    xioctl(fd_, VIDIOC_STREAMON, &type) < 0) {
			error = "the device keeps a frame: " + errnoText(errno);
			// A buffer it may still read is the camera's again: no more of those.
			importCameraBuffers_ = false;
			return false;
		}
		freeOutputs_.clear();
		for (uint32_t index = 0; index < outputSlots_; index++)
			freeOutputs_.push_back(index);
		return true;
	}

	std::string describeLayout() const
	{
		return fourcc(layout_.format) + ", " + std::to_string(layout_.stride) +
		       " bytes a row, chroma after " + std::to_string(layout_.lumaRows) + " rows";
	}

	bool queueCapture(uint32_t index, std::string &error)
	{
		PlaneBuffer capture(kCaptureType, index);
		if (xioctl(fd_, VIDIOC_QBUF, &capture.buffer) < 0) {
			error = "CAPTURE buffer refused: " + errnoText(errno);
			return false;
		}
		return true;
	}

	// An OUTPUT buffer the device has given back, waiting for one when all are with it.
	bool takeOutput(uint32_t &index, std::string &error)
	{
		while (freeOutputs_.empty()) {
			PlaneBuffer done(kOutputType, 0, outputMemory_);
			if (xioctl(fd_, VIDIOC_DQBUF, &done.buffer) == 0) {
				freeOutputs_.push_back(done.buffer.index);
				break;
			}
			if (errno != EAGAIN) {
				error = "dequeue error (OUTPUT): " + errnoText(errno);
				return false;
			}
			if (!wait(POLLOUT, error))
				return false;
		}
		index = freeOutputs_.back();
		freeOutputs_.pop_back();
		return true;
	}

	// Copies the frame into the OUTPUT buffer's layout (the device's stride and aligned
	// rows, chroma interleaved for NV12) and queues it.
	bool queueOutput(uint32_t index, const YuvPlanes &frame, uint64_t timestamp,
			 std::string &error)
	{
		copyIntoLayout(frame, layout_, outputs_[index].data);
		PlaneBuffer queued(kOutputType, index);
		queued.plane.bytesused = uint32_t(layout_.frameBytes);
		queued.plane.length = uint32_t(outputs_[index].length);
		v4l2_buffer &buffer = queued.buffer;
		stamp(buffer, timestamp);
		return xioctl(fd_, VIDIOC_QBUF, &buffer) == 0 || refuseOutput(index, error);
	}

	bool dequeueCapture(std::vector<uint8_t> &bytes, bool &keyframe, std::string &error)
	{
		for (;;) {
			PlaneBuffer done(kCaptureType);
			const v4l2_buffer &buffer = done.buffer;
			const v4l2_plane &plane = done.plane;
			if (xioctl(fd_, VIDIOC_DQBUF, &done.buffer) < 0) {
				if (errno != EAGAIN) {
					error = "dequeue error: " + errnoText(errno);
					return false;
				}
				if (!wait(POLLIN, error))
					return false;
				continue;
			}
			const Mapping &mapping = captures_[buffer.index];
			const bool failed = buffer.flags & V4L2_BUF_FLAG_ERROR;
			const size_t used = std::min<size_t>(plane.bytesused, mapping.length);
			const size_t offset = std::min<size_t>(plane.data_offset, used);
			if (!failed)
				bytes.assign(mapping.data + offset, mapping.data + used);
			keyframe = buffer.flags & V4L2_BUF_FLAG_KEYFRAME;
			// Back to the device at once, whatever it held.
			std::string requeue;
			if (!queueCapture(buffer.index, requeue)) {
				error = requeue;
				return false;
			}
			if (failed) {
				errno = EIO;
				error = "dequeue error: the device marked the frame as failed";
				return false;
			}
			return true;
		}
	}

	bool wait(short events, std::string &error)
	{
		pollfd fd{ fd_, events, 0 };
		int ret;
		do {
			ret = poll(&fd, 1, kFrameTimeoutMs);
		} while (ret < 0 && errno == EINTR);
		if (ret == 0) {
			errno = ETIMEDOUT;
			error = "the device gave nothing back within " +
				std::to_string(kFrameTimeoutMs) + " ms";
			return false;
		}
		if (ret < 0 || (fd.revents & (POLLERR | POLLHUP | POLLNVAL))) {
			if (ret >= 0)
				errno = ENODEV;
			error = "the device stopped answering: " + errnoText(errno);
			return false;
		}
		return true;
	}

	static std::vector<uint8_t> leadingParameterSets(const std::vector<uint8_t> &unit)
	{
		// The bytes before the first slice's start code.
		for (size_t i = 0; i + 3 < unit.size(); i++) {
			if (unit[i] != 0 || unit[i + 1] != 0 || unit[i + 2] != 1)
				continue;
			const int type = unit[i + 3] & 0x1f;
			if (type == 1 || type == 5) {
				const size_t start = i > 0 && unit[i - 1] == 0 ? i - 1 : i;
				return std::vector<uint8_t>(unit.begin(), unit.begin() + start);
			}
			i += 3;
		}
		return {};
	}

	std::string sizeText() const
	{
		return std::to_string(settings_.width) + "x" + std::to_string(settings_.height);
	}

	const std::string path_;
	const int fd_;
	const H264Settings settings_;
	uint32_t rawFormat_ = V4L2_PIX_FMT_YUV420;
	V4l2RawLayout layout_;
	uint32_t outputMemory_ = V4L2_MEMORY_MMAP;
	uint32_t outputSlots_ = 0;
	std::vector<Mapping> outputs_;			      // MMAP: the device's own buffers
	std::vector<std::unique_ptr<DmaHeapBuffer>> staging_; // DMABUF: a copy's buffer per slot
	bool importCameraBuffers_ = true; // DMABUF: until the device refuses a camera's buffer
	bool copyReported_ = false;	  // the debug line of why a camera's frame is copied

	std::vector<Mapping> captures_;
	std::vector<uint32_t> freeOutputs_;
	std::vector<uint8_t> parameterSets_; // the latest SPS and PPS the device gave
	bool streaming_ = false;
	bool lost_ = false;
};

// Whether the open node is a memory-to-memory device that turns YUV420 or NV12 into H.264.
bool isH264Encoder(int fd)
{
	v4l2_capability caps{};
	if (xioctl(fd, VIDIOC_QUERYCAP, &caps) < 0)
		return false;
	const uint32_t capabilities =
		caps.capabilities & V4L2_CAP_DEVICE_CAPS ? caps.device_caps : caps.capabilities;
	if (!(capabilities & V4L2_CAP_VIDEO_M2M_MPLANE) || !(capabilities & V4L2_CAP_STREAMING))
		return false;
	return offersFormat(fd, kCaptureType, V4L2_PIX_FMT_H264) &&
	       (offersFormat(fd, kOutputType, V4L2_PIX_FMT_YUV420) ||
		offersFormat(fd, kOutputType, V4L2_PIX_FMT_NV12));
}

} // namespace

std::unique_ptr<H264Codec> createV4l2Codec(const H264Settings &settings, std::string &error)
{
	const std::string problem = h264SizeProblem(settings.width, settings.height);
	if (!problem.empty()) {
		error = problem;
		return nullptr;
	}
	// Each device that could serve and why it did not, for the message when none does.
	std::string refusals;
	for (unsigned int number = 0; number < kMaxDeviceNumber; number++) {
		const std::string path = "/dev/video" + std::to_string(number);
		const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
		if (fd < 0) {
			if (errno == EBUSY)
				refusals += "; " + path + ": device busy";
			continue;
		}
		if (!isH264Encoder(fd)) {
			close(fd);
			continue;
		}
		auto codec = std::make_unique<V4l2Codec>(path, fd, settings);
		std::string reason;
		if (codec->open(reason))
			return codec;
		refusals += "; " + path + ": " + reason;
	}
	error = "no V4L2 memory-to-memory H.264 encoder device found" +
		(refusals.empty() ? std::string() : " that takes the stream" + refusals);
	return nullptr;
}

} // namespace lcam
