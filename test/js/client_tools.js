'use strict';
// libcamera's own clients (cam, lc-compliance, gst-launch-1.0, python3, qcam, libcamerify) for the
// suites that let them judge the simulated camera: finding them, and skipping or failing when one
// is missing.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

function findTool(name) {
  for (const dir of (process.env.PATH || '').split(':').filter(Boolean)) {
    const file = path.join(dir, name);
    try {
      fs.accessSync(file, fs.constants.X_OK);
      return file;
    } catch {
      // not in this folder
    }
  }
  return null;
}

// The tool's path; when it is missing, skips the test with the package to install, except in CI
// (CI=true), where scripts/setup installs every client and a missing one is a failure.
function requireTool(t, name, debianPackage, present = findTool(name)) {
  if (present) return present;
  const reason = `${name} is not installed (Debian package ${debianPackage}; scripts/setup installs it)`;
  if (process.env.CI === 'true') assert.fail(reason);
  t.skip(reason);
  return null;
}

// Debian's package installs the module outside the interpreter's own path (under the
// architecture's python3.x/site-packages), so the folder holding it goes on PYTHONPATH.
function bindingsDir() {
  for (const lib of ['/usr/lib', '/usr/local/lib']) {
    const dirs = [lib, ...fs.readdirSync(lib).map((d) => path.join(lib, d))];
    for (const dir of dirs) {
      let entries;
      try {
        entries = fs.readdirSync(dir).filter((d) => /^python3/.test(d));
      } catch {
        continue; // not a folder
      }
      for (const py of entries) {
        for (const site of ['site-packages', 'dist-packages']) {
          const candidate = path.join(dir, py, site);
          if (fs.existsSync(path.join(candidate, 'libcamera', '__init__.py'))) return candidate;
        }
      }
    }
  }
  return null;
}

// Debian's interpreter, which python3-libcamera was built for (a python3 of pyenv may come first).
function debianPython() {
  return fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : findTool('python3');
}

// A Python capture loop as the bindings' examples write it: one viewfinder stream (`configure`:
// Python lines that set `stream_config`), a request per buffer, then `frames` completions, each
// handed to `each` (Python lines, with `request` and `buffer`, that append to `frames_seen`),
// and `report` (a Python expression) printed as JSON.
function pythonCaptureLoop({ configure, frames, each, report }) {
  // Python lines given in a template literal, moved to the indentation `by` as a block.
  const indent = (text, by) => {
    const lines = text.split('\n').filter((line) => line.trim());
    const least = Math.min(...lines.map((line) => /^ */.exec(line)[0].length));
    return lines.map((line) => by + line.slice(least)).join('\n');
  };
  return `
import json, mmap, selectors
import libcamera

cm = libcamera.CameraManager.singleton()
camera = cm.cameras[0]
camera.acquire()
config = camera.generate_configuration([libcamera.StreamRole.Viewfinder])
stream_config = config.at(0)
${indent(configure, '')}
status = config.validate()
camera.configure(config)
stream = stream_config.stream
allocator = libcamera.FrameBufferAllocator(camera)
allocator.allocate(stream)
requests = []
for i, buffer in enumerate(allocator.buffers(stream)):
    request = camera.create_request(i)
    request.add_buffer(stream, buffer)
    requests.append(request)
camera.start()
for request in requests:
    camera.queue_request(request)
selector = selectors.DefaultSelector()
selector.register(cm.event_fd, selectors.EVENT_READ)
frames_seen = []
while len(frames_seen) < ${frames}:
    selector.select()
    for request in cm.get_ready_requests():
        buffer = request.buffers[stream]
${indent(each, '        ')}
        request.reuse()
        camera.queue_request(request)
camera.stop()
camera.release()
print(json.dumps(${report}))
`;
}

module.exports = { bindingsDir, debianPython, findTool, pythonCaptureLoop, requireTool };
