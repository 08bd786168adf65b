// A simulated V4L2 memory-to-memory H.264 encoder: the stateful encoder interface of the Linux
// media API (multi-planar), encoding with openh264 behind the ioctls.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <linux/videodev2.h>

class ISVCEncoder;

namespace simv4l2 {

// One device node of the scenario, and the faults it injects.
struct DeviceDescription {
	std::string path = "/dev/video11";
	std::string driver = "lentora-sim-enc";
	std::vector<uint32_t> outputFormats{ V4L2_PIX_FMT_YUV420, V4L2_PIX_FMT_NV12 };
	uint32_t maxWidth = 1920; // larger sizes are adjusted down, as a driver does
	uint32_t maxHeight = 1920;
	uint32_t strideAlignment = 32; // bytes per row rounded up to this
	uint32_t heightAlignment = 16; // luma rows of a frame buffer rounded up to this
	std::set<int> profiles{ V4L2_MPEG_VIDEO_H264_PROFILE_BASELINE,
				V4L2_MPEG_VIDEO_H264_PROFILE_CONSTRAINED_BASELINE,
				V4L2_MPEG_VIDEO_H264_PROFILE_MAIN,
				V4L2_MPEG_VIDEO_H264_PROFILE_HIGH };
	bool repeatSequenceHeader = true; // the control exists
	bool separateHeader = false;	  // parameter sets come in a capture buffer of their own
	// S_FMT on OUTPUT gives back the luma rows the buffers have (the height rounded up to
	// heightAlignment) as its height, and the stream's own height is the crop, as the Raspberry
	// Pi's bcm2835-codec does.
	bool alignedFormatHeight = false;
	// Faults.
	bool busy = false;		  // open() fails with EBUSY
	bool formatRefused = false;	  // S_FMT on OUTPUT fails with EINVAL
	std::set<uint64_t> dequeueErrors; // frames (from 0) whose capture buffer has FLAG_ERROR
	int64_t goneAfter = -1;		  // after this many frames every call fails with ENODEV
	bool dmabufRefused =
		false; // REQBUFS with DMABUF fails with EINVAL, as on a driver without it
	// REQBUFS with DMABUF works but every dma-buf queued is refused with EINVAL, as by a
	// device whose DMA cannot reach the memory (scattered pages for a contiguous-only device).
	bool dmabufImportRefused = false;
};

// Writes one trace line (a JSON object without the braces' caller) for every call.
using TraceSink = std::function<void(const std::string &line)>;

// The state of one open file of the device: its two queues, formats, controls and the encoder.
// Threads: every call takes the device's mutex; the caller's own thread does the encoding,
// inside QBUF.
class EncoderDevice
{
public:
	// eventFd is the descriptor handed to the caller: readable while a CAPTURE buffer is done.
	EncoderDevice(const DeviceDescription &description, int eventFd, TraceSink trace);
	~EncoderDevice();

	int eventFd() const { return eventFd_; }

	// The ioctl's result: 0, or a negative errno.
	int ioctl(unsigned long request, void *arg);
	// mmap of a buffer's offset: the address, or null with errno set.
	void *mmap(void *address, size_t length, int protection, int flags, off_t offset);

private:
	struct Buffer {
		uint32_t offset = 0; // in the memfd
		uint32_t length = 0;
		uint32_t bytesused = 0;
		uint32_t flags = 0;
		timeval timestamp{};
		bool queued = false;
		// DMABUF: the caller's descriptor as it was queued, the device's own reference to
		// the buffer behind it (held from QBUF until the frame is encoded), and where the
		// frame starts in it.
		int callerFd = -1;
		int heldFd = -1;
		uint32_t dataOffset = 0;
	};
	struct Queue {
		bool formatSet = false;
		bool streaming = false;
		uint32_t memory = V4L2_MEMORY_MMAP;
		std::vector<Buffer> buffers;
		std::deque<uint32_t> queued; // waiting for the device
		std::deque<uint32_t> done;   // waiting for DQBUF
	};

	Queue &queueOf(uint32_t type);
	int querycap(v4l2_capability *caps);
	int enumFormat(v4l2_fmtdesc *desc);
	int setFormat(v4l2_format *format);
	int requestBuffers(v4l2_requestbuffers *request);
	int queryBuffer(v4l2_buffer *buffer);
	int queueBuffer(v4l2_buffer *buffer);
	int dequeueBuffer(v4l2_buffer *buffer);
	int stream(uint32_t type, bool on);
	int setControls(v4l2_ext_controls *controls);
	int setSelection(v4l2_selection *selection);
	bool validBufferArgument(const v4l2_buffer *buffer, Queue *&queue);
	// QBUF of a DMABUF buffer: checks the descriptor and the plane against the format and takes
	// a reference; 0 or a negative errno.
	int attachDmabuf(Buffer &own, const v4l2_plane &plane);
	static void releaseDmabuf(Buffer &buffer);
	void releaseAllDmabufs(Queue &queue);

	// Encodes queued OUTPUT buffers for which a CAPTURE buffer is free.
	void process();
	bool openEncoder();
	void encodeOne(uint32_t outputIndex);
	void finishCapture(const uint8_t *data, size_t size, uint32_t flags, const timeval &stamp,
			   bool failed);
	void signalReady();
	void drainReady();
	/* fields: more of the call, as ",\"key\":value" text. */
	void trace(const std::string &call, uint32_t type, int result,
		   const std::string &fields = "");

	const DeviceDescription description_;
	const int eventFd_;
	TraceSink trace_;
	std::mutex mutex_;
	int memFd_ = -1;
	size_t memSize_ = 0;
	Queue output_;
	Queue capture_;
	uint32_t width_ = 0, height_ = 0;
	uint32_t outputFormat_ = V4L2_PIX_FMT_YUV420;
	uint32_t stride_ = 0, lumaRows_ = 0, frameBytes_ = 0;
	uint32_t codedBytes_ = 0;
	int32_t bitrate_ = 2000000, iPeriod_ = 30, profile_ = 0;
	bool repeatHeader_ = false;
	bool forceKey_ = false;
	uint64_t frames_ = 0;
	bool gone_ = false;
	ISVCEncoder *encoder_ = nullptr;
	std::vector<uint8_t> planar_;			  // the frame in I420 for openh264
	std::deque<std::vector<uint8_t>> pendingHeaders_; // separateHeader: units still to give
};

} // namespace simv4l2
