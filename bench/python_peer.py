"""The Python peer: a minimal capture loop over libcamera's own Python bindings, what a user
would write instead of the module for RGB frames, on the camera under bin/lentora-sim.

Each completed request's frame is copied once out of its mapping (as the module copies it into
the Buffer its handler receives) and the request goes back to the camera. Prints one JSON
object: frames/s and CPU time per frame of the whole process over a window after a warm-up,
the capture-to-copy latency of every frame in the window (sensor timestamp to the end of the
copy, CLOCK_MONOTONIC), and the resident memory.

    python_peer.py '{"width": W, "height": H, "fps": F, "warmup": N, "frames": N}'
"""

import json
import mmap
import resource
import selectors
import sys
import time

import libcamera


def status_bytes(name):
    with open('/proc/self/status') as status:
        for line in status:
            if line.startswith(name + ':'):
                return int(line.split()[1]) * 1024
    return 0


def main():
    params = json.loads(sys.argv[1])
    width, height = params['width'], params['height']
    fps, warmup, frames = params.get('fps', 30), params['warmup'], params['frames']

    manager = libcamera.CameraManager.singleton()
    camera = manager.cameras[0]
    camera.acquire()
    # The role, format and buffer count the module asks for its RGB stream.
    config = camera.generate_configuration([libcamera.StreamRole.StillCapture])
    stream_config = config.at(0)
    stream_config.pixel_format = libcamera.PixelFormat('RGB888')
    stream_config.size = libcamera.Size(width, height)
    stream_config.buffer_count = 6
    config.validate()
    camera.configure(config)
    stream = stream_config.stream
    allocator = libcamera.FrameBufferAllocator(camera)
    allocator.allocate(stream)

    # Each buffer mapped once, as the module maps its buffers.
    mappings = {}
    requests = []
    for i, buffer in enumerate(allocator.buffers(stream)):
        plane = buffer.planes[0]
        mappings[buffer] = (mmap.mmap(plane.fd, plane.offset + plane.length, mmap.MAP_SHARED,
                                      mmap.PROT_READ), plane.offset, plane.length)
        request = camera.create_request(i)
        request.add_buffer(stream, buffer)
        requests.append(request)

    controls = {}
    if fps:
        duration = int(1e6 / fps)
        controls[libcamera.controls.FrameDurationLimits] = (duration, duration)
    camera.start(controls)
    for request in requests:
        camera.queue_request(request)

    selector = selectors.DefaultSelector()
    selector.register(manager.event_fd, selectors.EVENT_READ)
    count = 0
    total = warmup + frames
    latency_ns = []
    frame = None
    window = None
    while count < total:
        # No frame within 10 s ends the run: no wait without an end.
        if not selector.select(timeout=10):
            raise SystemExit(f'python peer: no frame for 10 s after {count} frames')
        for request in manager.get_ready_requests():
            if request.status != libcamera.Request.Status.Complete:
                continue
            buffer = request.buffers[stream]
            m, offset, length = mappings[buffer]
            frame = m[offset:offset + length]  # the one copy
            done = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
            timestamp = request.metadata.get(libcamera.controls.SensorTimestamp, 0)
            request.reuse()
            camera.queue_request(request)
            count += 1
            if count == warmup:
                window = (time.monotonic_ns(), time.process_time_ns())
            elif count > warmup and count <= total and timestamp:
                latency_ns.append(done - timestamp)
            if count == total:
                wall = time.monotonic_ns() - window[0]
                cpu = time.process_time_ns() - window[1]
                break

    rss = status_bytes('VmRSS')
    peak_rss = status_bytes('VmHWM')
    camera.stop()
    camera.release()
    print(json.dumps({
        'peer': 'python', 'width': width, 'height': height, 'frames': frames,
        'fps': frames * 1e9 / wall, 'cpuMsPerFrame': cpu / 1e6 / frames,
        'latencyNs': latency_ns, 'rss': rss, 'peakRss': peak_rss, 'bytes': [len(frame)],
        'maxRssKiB': resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
    }))


main()
