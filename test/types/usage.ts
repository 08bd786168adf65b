// A program written against the declarations as an application would: opens the camera with a
// JPEG and an RGB stream, changes controls, reads them back and reports what it received.
import {
  AppliedControls,
  Camera,
  CameraConfig,
  CameraEvent,
  CameraInfo,
  Capabilities,
  ControlRange,
  Controls,
  StreamKind,
  controls,
} from 'lentora.js';

const cameras: CameraInfo[] = Camera.list();
const config: CameraConfig = {
  camera: cameras[0].id,
  metadata: true,
  rawStream: { width: 2304, height: 1296 },
  streams: [
    { type: 'jpeg', width: 640, height: 480 },
    { type: 'rgb', width: 320, height: 240 },
  ],
  controls: {
    awbMode: controls.AwbMode.DAYLIGHT,
    afMode: controls.AfMode.CONTINUOUS,
    exposureMode: controls.ExposureMode.NORMAL,
    colourGains: [1.5, 2],
    targetFps: 30,
  },
  jpegEncoderQueueSize: 8,
  jpegEncoderThreads: 2,
};

const camera = new Camera(config);
const capabilities: Capabilities = camera.getCapabilities();
const exposure: ControlRange | undefined = capabilities.exposureTime;
const daylight: string | undefined = capabilities.awbModes[controls.AwbMode.DAYLIGHT];

const received: Record<StreamKind, number> = { jpeg: 0, rgb: 0, h264: 0 };
const report = {
  exposureDefault: exposure ? exposure.default : null,
  daylight,
  timestampType: '',
  sequenceType: '',
  jpegStartsWithSoi: false,
  rgbLength: 0,
  exposureType: '',
  received,
  controls: {} as AppliedControls,
};

function handle(event: CameraEvent): void {
  switch (event.type) {
  case 'frame': {
    const { data, timestamp, sequence } = event.frame;
    const nanoseconds: bigint = timestamp;
    report.timestampType = typeof nanoseconds;
    report.sequenceType = typeof sequence;
    if (event.frame.metadata && event.frame.metadata.exposureTime !== undefined)
      report.exposureType = typeof event.frame.metadata.exposureTime;
    if (event.stream === 'jpeg')
      report.jpegStartsWithSoi = data[0] === 0xff && data[1] === 0xd8;
    else
      report.rgbLength = data.length;
    received[event.stream] += 1;
    if (received.jpeg >= 3 && received.rgb >= 3)
      finish();
    break;
  }
  case 'error':
    console.error(`camera error: ${event.error}`);
    process.exit(1);
    break;
  default: {
    const unreachable: never = event;
    throw new Error(`unexpected event ${String(unreachable)}`);
  }
  }
}

function finish(): void {
  camera.stop();
  report.controls = camera.getControls();
  console.log(JSON.stringify(report));
  process.exit(0);
}

camera.on('frame', handle);
const tuning: Controls = { brightness: 0.1, contrast: 1.2, jpegQuality: 70 };
const accepted: boolean = camera.setControls(tuning);
const started: boolean = camera.start();
if (!accepted || !started)
  process.exitCode = 1;
