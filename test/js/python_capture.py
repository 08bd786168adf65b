# A capture through libcamera's Python bindings, as their examples write one, driven by a JSON
# plan in argv[1]: BGR888 streams of the given sizes (and a raw stream after them, of the mode
# "raw" names, in the camera's raw format), controls set on the request that goes back
# after a given number of completions, and the frames' metadata (the names of all, the values of
# those the test card concerns) and bytes, where asked, and ScalerCrop's [min, max, default] in
# camera.controls after configure(), printed as JSON. Used by test/js/client_python_card.test.js and sim/pictures/render.js.
#
#   {"sizes": [[w, h], ...], "raw": [w, h] (optional), "frames": N, "until": "focused" (optional),
#    "controls": [{"after": count, "set": {"LensPosition": 2.0, "ScalerCrop": [x, y, w, h]}}],
#    "keep": [count, ...]}   (completions whose bytes are reported, hex, one string per stream)
import json
import mmap
import selectors
import sys

import libcamera
from libcamera import controls

plan = json.loads(sys.argv[1])


def plain(value):
    if isinstance(value, libcamera.Rectangle):
        return [value.x, value.y, value.width, value.height]
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return value


cm = libcamera.CameraManager.singleton()
camera = cm.cameras[0]
camera.acquire()
sizes = plan['sizes']
raw = plan.get('raw')
roles = [libcamera.StreamRole.Viewfinder] * len(sizes) + ([libcamera.StreamRole.Raw] if raw else [])
config = camera.generate_configuration(roles)
for i, (width, height) in enumerate(sizes):
    config.at(i).pixel_format = libcamera.PixelFormat('BGR888')
    config.at(i).size = libcamera.Size(width, height)
if raw:
    config.at(len(sizes)).size = libcamera.Size(*raw)
    # A request per buffer of every stream: raw streams come with two.
    config.at(len(sizes)).buffer_count = 4
status = config.validate()
camera.configure(config)
streams = [config.at(i).stream for i in range(len(roles))]
crop_info = next(([plain(info.min), plain(info.max), plain(info.default)]
                  for id, info in camera.controls.items() if id.name == 'ScalerCrop'), None)
allocator = libcamera.FrameBufferAllocator(camera)
for stream in streams:
    allocator.allocate(stream)
requests = []
for i in range(4):
    request = camera.create_request(i)
    for stream in streams:
        request.add_buffer(stream, allocator.buffers(stream)[i])
    requests.append(request)


def set_controls(request, values):
    for name, value in values.items():
        if name == 'ScalerCrop':
            value = libcamera.Rectangle(*value)
        request.set_control(getattr(controls, name), value)


def frame_bytes(request, stream):
    buffer = request.buffers[stream]
    plane = buffer.planes[0]
    with mmap.mmap(plane.fd, plane.offset + plane.length, mmap.MAP_SHARED, mmap.PROT_READ) as m:
        return m[plane.offset:plane.offset + plane.length].hex()


pending = {c['after']: c['set'] for c in plan.get('controls', [])}
set_controls(requests[0], pending.pop(0, {}))
camera.start()
for request in requests:
    camera.queue_request(request)
selector = selectors.DefaultSelector()
selector.register(cm.event_fd, selectors.EVENT_READ)
frames = []
done = False
while not done:
    selector.select()
    for request in cm.get_ready_requests():
        if done:
            break
        metadata = {id.name: plain(value) for id, value in request.metadata.items()}
        frame = {'sequence': request.buffers[streams[0]].metadata.sequence,
                 'names': sorted(metadata),
                 'metadata': {k: v for k, v in metadata.items()
                              if k in ('LensPosition', 'FocusFoM', 'AfState', 'ScalerCrop')}}
        if len(frames) in plan.get('keep', []):
            frame['data'] = [frame_bytes(request, stream) for stream in streams]
        frames.append(frame)
        focused = plan.get('until') == 'focused' and metadata.get('AfState') == 2 and len(frames) > 3
        done = len(frames) >= plan['frames'] or focused
        request.reuse()
        set_controls(request, pending.pop(len(frames), {}))
        camera.queue_request(request)
camera.stop()
camera.release()
print(json.dumps({'status': str(status), 'strides': [config.at(i).stride for i in range(len(roles))],
                  'formats': [str(config.at(i).pixel_format) for i in range(len(roles))],
                  'scalerCrop': crop_info, 'frames': frames}))
