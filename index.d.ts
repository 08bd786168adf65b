// Type declarations for lentora.js: the Camera class, its configuration, controls, events and
// capability report, and the controls enumerations.
/// <reference types="node" />

// ---------------------------------------------------------------------------------------------
// Enumerations: the numbers are libcamera's own numbering of the modes and pass to it unchanged.
// The same member name has different numbers in different enumerations (AUTO, CUSTOM).

export interface ExposureModes {
  readonly NORMAL: 0;
  readonly SHORT: 1;
  readonly LONG: 2;
  readonly CUSTOM: 3;
}

export interface AfModes {
  readonly MANUAL: 0;
  readonly AUTO: 1;
  readonly CONTINUOUS: 2;
}

export interface AfTriggers {
  readonly START: 0;
  readonly CANCEL: 1;
}

export interface AwbModes {
  readonly AUTO: 0;
  readonly INCANDESCENT: 1;
  readonly TUNGSTEN: 2;
  readonly FLUORESCENT: 3;
  readonly INDOOR: 4;
  readonly DAYLIGHT: 5;
  readonly CLOUDY: 6;
  readonly CUSTOM: 7;
}

/** A member of `controls.ExposureMode`. */
export type ExposureMode = ExposureModes[keyof ExposureModes];
/** A member of `controls.AfMode`. */
export type AfMode = AfModes[keyof AfModes];
/** A member of `controls.AfTrigger`. */
export type AfTrigger = AfTriggers[keyof AfTriggers];
/** A member of `controls.AwbMode`. */
export type AwbMode = AwbModes[keyof AwbModes];

export interface Enumerations {
  readonly ExposureMode: ExposureModes;
  readonly AfMode: AfModes;
  readonly AfTrigger: AfTriggers;
  readonly AwbMode: AwbModes;
}

/** The four enumerations of named mode numbers used by the controls object. */
export declare const controls: Enumerations;

// ---------------------------------------------------------------------------------------------
// Controls

/**
 * Control values for the configuration's `controls` and `setControls()`. Every key is optional;
 * `null` hands that control back to the camera (see each key): the value is no longer sent and
 * `getControls()` no longer reports it. A camera that does not list a control never receives it
 * (one stderr line says so the first time); `getCapabilities()` tells which it lists.
 */
export interface Controls {
  /** Automatic exposure mode (libcamera AeExposureMode); null: the camera's default mode. */
  exposureMode?: ExposureMode | null;
  /** Exposure time in microseconds, integer (libcamera ExposureTime); 0 or null = automatic. */
  exposureTime?: number | null;
  /** Analogue gain factor, 1.0 = no gain (libcamera AnalogueGain); 0 or null = automatic. */
  analogueGain?: number | null;
  /** Autofocus mode; null: the camera's default mode. Only for cameras with a focus lens. */
  afMode?: AfMode | null;
  /** Starts or cancels an autofocus scan; sent once, never reported; null drops one not yet sent. */
  afTrigger?: AfTrigger | null;
  /** Lens position in dioptres (1 / focus distance in metres); 0 is infinity; null: the default. */
  lensPosition?: number | null;
  /** Automatic white balance mode; giving one hands `colourGains` back. null: the default mode. */
  awbMode?: AwbMode | null;
  /** Manual white balance: red gain, blue gain. null: automatic white balance again (AwbEnable). */
  colourGains?: readonly [red: number, blue: number] | null;
  /** -1.0 (darker) to 1.0 (brighter); 0 leaves the image unchanged; null: the camera's default. */
  brightness?: number | null;
  /** 1.0 is normal contrast; larger values give more; null: the camera's default. */
  contrast?: number | null;
  /** 1.0 is normal saturation; 0 gives greyscale; null: the camera's default. */
  saturation?: number | null;
  /** 0 applies no sharpening; larger values sharpen more; null: the camera's default. */
  sharpness?: number | null;
  /**
   * Frame rate in frames per second, integer; 30 when never set. null: the camera chooses
   * within its frame duration limits (`getCapabilities().targetFps`).
   */
  targetFps?: number | null;
  /**
   * JPEG quality, 1 to 100 (a value outside is the nearest end); 85 when never set or null. Not a
   * camera control: applies at once, and from the first frame when given before start().
   * No effect on a USB camera's own MJPEG images, which are handed through as they are.
   */
  jpegQuality?: number | null;
}

/**
 * The control values last written into a capture request, as `getControls()` reports them:
 * empty before the first start, at least `targetFps` and `jpegQuality` after it, never
 * `afTrigger`. Float values come back as the 32-bit float that was applied (0.1 reads back as
 * 0.10000000149011612).
 */
export interface AppliedControls {
  exposureMode?: ExposureMode;
  exposureTime?: number;
  analogueGain?: number;
  afMode?: AfMode;
  lensPosition?: number;
  awbMode?: AwbMode;
  colourGains?: [red: number, blue: number];
  brightness?: number;
  contrast?: number;
  saturation?: number;
  sharpness?: number;
  targetFps?: number;
  jpegQuality?: number;
}

// ---------------------------------------------------------------------------------------------
// Configuration

/** Kind of an output stream. */
export type StreamKind = 'jpeg' | 'rgb' | 'h264';

/** An H.264 profile: "baseline" decodes everywhere; "main" and "high" use CABAC, fewer bits. */
export type H264Profile = 'baseline' | 'main' | 'high';

/**
 * The encoder of an h264 stream: "auto" takes the board's hardware encoder (a V4L2
 * memory-to-memory device) when one takes the stream, else openh264; "v4l2" and "openh264"
 * take that one only, and construction fails when it cannot be had.
 */
export type H264Encoder = 'auto' | 'v4l2' | 'openh264';

/**
 * One output stream. A width or height is an integer from 0 to 65535; 0 (or left out) keeps
 * the camera's proposal.
 */
export interface StreamConfig {
  /**
   * "jpeg": complete JPEG images; "rgb": packed 24-bit pixels stored blue, green, red; "h264":
   * one H.264 access unit per frame (Annex B). An entry of another type is skipped, with a
   * warning "LENTORA_UNKNOWN_STREAM_TYPE".
   */
  type: StreamKind;
  width?: number;
  height?: number;
  /** h264: target bits per second, an integer from 10000 to 2000000000; width x height x 2. */
  bitrate?: number;
  /** h264: frames from one keyframe to the next, an integer from 1 to 100000; 30. */
  keyframeInterval?: number;
  /** h264: the profile; "baseline". */
  profile?: H264Profile;
  /** h264: which encoder; "auto". */
  encoder?: H264Encoder;
  /**
   * "jpeg" only: a still stream, captured with every request but encoded only when
   * `capture({ stream })` asks for it; the handler and `frames()` never receive it.
   */
  onDemand?: boolean;
}

/** The raw sensor stream, always configured; 2304 x 1296 unless given (integers to 65535). */
export interface RawStreamConfig {
  width?: number;
  height?: number;
}

/**
 * The configuration object of `new Camera(config)`. Every key is optional: left out or
 * undefined, it keeps its default. Only the object's own properties count. A key this version
 * does not know is ignored, with a warning "LENTORA_UNKNOWN_CONFIG_KEY".
 */
export interface CameraConfig {
  /**
   * Which camera to open: an index into `Camera.list()` or a camera's `id`; the first camera
   * when left out. An index must be an integer from 0 (a RangeError otherwise).
   */
  camera?: number | string;
  rawStream?: RawStreamConfig;
  /** Output streams, in order, at most 16 (more throw a RangeError). No streams means no frames. */
  streams?: readonly StreamConfig[];
  /** Initial control values, written into the first capture requests at start(). */
  controls?: Controls;
  /**
   * Capacity of the JPEG encoder's queue of frames waiting to be compressed; 33 by default.
   * From 0 (counts as 1) to 4294967295; a negative, NaN, infinite or larger value throws a
   * RangeError.
   */
  jpegEncoderQueueSize?: number;
  /**
   * Worker threads compressing JPEG frames side by side, each frame on one of them; frames
   * still reach the handler in capture order. An integer from 1 to 16; 1 by default. Anything
   * else throws a RangeError (a TypeError when it is not a number).
   */
  jpegEncoderThreads?: number;
  /** When true, every frame carries `metadata`: what the camera reported for its request. */
  metadata?: boolean;
  /**
   * Newest frame first, for live views: when true, a camera that falls behind drops its oldest
   * undelivered JPEG and RGB frames instead of slowing capture down. Default false.
   */
  dropOldFrames?: boolean;
}

// ---------------------------------------------------------------------------------------------
// Events

/** libcamera's autofocus state, as `FrameMetadata.afState` reports it. */
export type AfState = 0 | 1 | 2 | 3;

/**
 * What the camera reported for the capture request of a frame (with `metadata: true`). A key is
 * missing when the camera did not report the value.
 */
export interface FrameMetadata {
  /** Exposure time in microseconds. */
  exposureTime?: number;
  /** Analogue gain factor. */
  analogueGain?: number;
  /** Digital gain factor applied after the sensor. */
  digitalGain?: number;
  /** Colour temperature the white balance assumed, in kelvin. */
  colourTemperature?: number;
  /** White-balance gains: red, blue. */
  colourGains?: [red: number, blue: number];
  /** Estimated scene brightness in lux. */
  lux?: number;
  /** Focus figure of merit: higher is sharper (compare values of one camera only). */
  focusFoM?: number;
  /** Autofocus state: 0 idle, 1 scanning, 2 focused, 3 failed. */
  afState?: AfState;
  /** Lens position in dioptres. */
  lensPosition?: number;
  /** Time from the start of this frame to the start of the next, in microseconds. */
  frameDuration?: number;
  /** Sensor temperature in degrees Celsius. */
  sensorTemperature?: number;
  /**
   * Automatic exposure has converged (libcamera's AeLocked, or its AeState on versions without
   * it); missing while the algorithm does not run, a manual exposure for instance.
   */
  aeLocked?: boolean;
  /** Automatic white balance has converged (libcamera's AwbLocked). */
  awbLocked?: boolean;
}

/** One captured frame. */
export interface Frame {
  /**
   * The frame's bytes: a complete JPEG image, width x height x 3 bytes of RGB (blue, green,
   * red), or one H.264 access unit in Annex B form (start codes before every NAL unit). The
   * Buffer stays valid for as long as it is reachable; it is not reused.
   */
  data: Buffer;
  /**
   * h264 frames only: the access unit is a keyframe (an IDR picture), with the sequence and
   * picture parameter sets in front of it, from which a decoder can start.
   */
  keyframe?: boolean;
  /** Sensor timestamp in nanoseconds (CLOCK_MONOTONIC); 0n when the camera gave none. */
  timestamp: bigint;
  /**
   * Sequence number of the capture request, counted from 0 at start. A gap means frames that
   * were not delivered: broken buffers (FrameError, with a line on stderr), or frames the camera
   * dropped while the handler or the encoder fell behind.
   */
  sequence: number;
  /** Width of the picture in pixels, as the camera gave it (it may adjust the size asked). */
  width: number;
  /** Height of the picture in pixels. */
  height: number;
  /** Bytes per row of `data`: width x 3 for "bgr24" frames, 0 for compressed ones. */
  stride: number;
  /** What `data` holds. */
  format: FrameFormat;
  /** Position of the frame's stream in the configuration's `streams` (skipped entries count). */
  streamIndex: number;
  /** Present only when the camera was configured with `metadata: true`. */
  metadata?: FrameMetadata;
}

/**
 * What a frame's bytes are: "jpeg" a complete JPEG file, "bgr24" packed pixels of 3 bytes stored
 * blue, green, red (libcamera's RGB888), "h264" one H.264 access unit.
 */
export type FrameFormat = 'jpeg' | 'bgr24' | 'h264';

/** A frame event; `S` is the kind of its stream, when known. */
export interface CameraFrameEvent<S extends StreamKind = StreamKind> {
  type: 'frame';
  stream: S;
  frame: Frame;
}

export interface CameraErrorEvent {
  type: 'error';
  /**
   * What failed, for example "Failed to allocate buffers. ..." when start() fails, or
   * "Capture stopped: camera disconnected" when capture stops on its own (the Camera has then
   * stopped itself, as stop() would).
   */
  error: string;
}

/** What the handler receives; tell the two apart by `type`. */
export type CameraEvent<S extends StreamKind = StreamKind> = CameraFrameEvent<S> | CameraErrorEvent;

export type CameraEventName = 'frame' | 'error';

export type CameraEventHandler<S extends StreamKind = StreamKind> = (event: CameraEvent<S>) => void;

// ---------------------------------------------------------------------------------------------
// The stream kinds of a configuration, for the event types of its Camera

/** The streams of a configuration type; any stream when it is not known. */
export type StreamsOf<C extends CameraConfig> =
  C extends { streams: infer S extends readonly StreamConfig[] } ? S : readonly StreamConfig[];

/** The kind of stream `I` of configuration `C`: "jpeg", "rgb", or either when not known. */
export type StreamKindAt<C extends CameraConfig, I extends number> =
  StreamsOf<C>[I] extends { type: infer K extends StreamKind } ? K : StreamKind;

/** The kinds of every stream of configuration `C`. */
export type StreamKindsOf<C extends CameraConfig> =
  StreamsOf<C>[number] extends { type: infer K extends StreamKind } ? K : StreamKind;

// ---------------------------------------------------------------------------------------------
// capture() and frames()

/** Options of `camera.capture()`. */
export interface CaptureOptions<I extends number = number> {
  /** Index of the stream in `streams`; 0, the first, when left out. */
  stream?: I;
  /**
   * When capture() starts the camera itself: the most frames it lets go by while automatic
   * exposure and white balance settle, 0 to 1000; 30 when left out. It takes the first frame
   * whose metadata says exposure has converged, or the next one after that many.
   */
  settleFrames?: number;
  /** Rejects the promise with an AbortError when the signal fires (`AbortSignal.timeout(ms)`). */
  signal?: AbortSignal;
}

/** Options of `camera.frames()`. */
export interface FramesOptions<I extends number = number> {
  /** Index of the stream in `streams` (not an on-demand one); every stream when left out. */
  stream?: I;
  /**
   * As for capture(): a loop that starts the camera begins with the first frame taken once
   * exposure has settled, at most this many frames in; 30 when left out, 0 takes every frame.
   */
  settleFrames?: number;
  /**
   * Frames that may wait for the loop, 1 to 64; 2 when left out. When another arrives, the
   * oldest waiting one is dropped.
   */
  maxQueued?: number;
  /** Ends the iteration with a rejected next(), an AbortError, when the signal fires. */
  signal?: AbortSignal;
}

/** What `camera.frames()` returns: `for await (const event of camera.frames())`. */
export interface FrameIterator<S extends StreamKind = StreamKind>
  extends AsyncIterableIterator<CameraFrameEvent<S>> {
  /** Frames dropped so far because the loop was slower than the camera. */
  readonly dropped: number;
  return(): Promise<IteratorReturnResult<undefined>>;
}

/** Why a `capture()` promise or a `frames()` iteration was rejected (docs/errors.md). */
export type CaptureErrorCode =
  | 'LENTORA_START_FAILED'
  | 'LENTORA_CAMERA_DISCONNECTED'
  | 'LENTORA_CAPTURE_REFUSED'
  | 'LENTORA_CAPTURE_FAILED'
  | 'LENTORA_CAPTURE_STOPPED'
  | 'LENTORA_CAMERA_STOPPED'
  | 'LENTORA_CAMERA_CLOSED';

/** The Error a `capture()` or `frames()` rejects with; an AbortError when its signal fired. */
export interface CaptureError extends Error {
  code: CaptureErrorCode;
}

// ---------------------------------------------------------------------------------------------
// Capabilities

/** The range of one numeric control as the camera reports it. */
export interface ControlRange {
  min: number;
  max: number;
  default: number;
}

/**
 * What `getCapabilities()` returns: what the camera lists. A range is missing when the camera
 * lacks the control; a mode list is empty when it has no such modes.
 */
export interface Capabilities {
  /** Exposure time in microseconds. */
  exposureTime?: ControlRange;
  analogueGain?: ControlRange;
  /** Present only for cameras with a focus lens. */
  lensPosition?: ControlRange;
  /** Autofocus modes offered, in number order; `controls.AfMode[name.toUpperCase()]` is the number. */
  afModes: Array<'manual' | 'auto' | 'continuous'>;
  /** White-balance modes offered, in number order; `controls.AwbMode[name.toUpperCase()]` is the number. */
  awbModes: Array<'auto' | 'incandescent' | 'tungsten' | 'fluorescent' | 'indoor' | 'daylight' | 'cloudy' | 'custom'>;
  /** Exposure modes offered, in number order; `controls.ExposureMode[name.toUpperCase()]` is the number. */
  exposureModes: Array<'normal' | 'short' | 'long' | 'custom'>;
  brightness?: ControlRange;
  contrast?: ControlRange;
  saturation?: ControlRange;
  sharpness?: ControlRange;
  /** The range of each of the two gains. */
  colourGains?: ControlRange;
  /** Whole frames per second that the camera's frame duration limits allow. */
  targetFps?: ControlRange;
}

// ---------------------------------------------------------------------------------------------
// Negotiated configuration

/** The raw sensor stream as configured: never delivered, it picks the sensor mode. */
export interface NegotiatedRawStream {
  width: number;
  height: number;
  /** libcamera's name of the camera's format, e.g. "SBGGR10", "SBGGR16", "SBGGR10_CSI2P". */
  pixelFormat: string;
  /** Bytes per row of the camera's buffers. */
  cameraStride: number;
  /** libcamera's name of the colour space ("RAW"); missing when the camera set none. */
  colorSpace?: string;
}

/** One output stream as configured; its frames say the same (`width`, `height`, ...). */
export interface NegotiatedStream extends NegotiatedRawStream {
  /** Position in the configuration's `streams`, as frames give it in `streamIndex`. */
  index: number;
  type: StreamKind;
  /** What the stream's frames hold, and their bytes per row (0 for compressed frames). */
  format: FrameFormat;
  stride: number;
  /** The camera's own colour space, e.g. "sYCC", or "Rec709/sRGB/Rec601/Limited" for a webcam. */
  colorSpace?: string;
}

/** What `getConfiguration()` returns. */
export interface NegotiatedConfiguration {
  /** The output streams, in the order of the configuration (entries it skipped left out). */
  streams: NegotiatedStream[];
  /** Missing for a camera that gives no raw stream beside its output (a USB camera). */
  rawStream?: NegotiatedRawStream;
}

// ---------------------------------------------------------------------------------------------
// Camera list

/** One camera as `Camera.list()` reports it; a key is missing when the camera does not say. */
export interface CameraInfo {
  /** libcamera's id of the camera: stable across restarts, for the `camera` key. */
  id: string;
  /** The sensor's or the camera's model name. */
  model?: string;
  /** Where the camera is mounted: "external" for a USB camera. */
  location?: 'front' | 'back' | 'external';
  /** How the sensor is mounted: the picture must be rotated by this many degrees to look upright. */
  rotation?: number;
  /** Size of the sensor's pixel array. */
  pixelArraySize?: { width: number; height: number };
}

// ---------------------------------------------------------------------------------------------
// Construction errors

/** Why `new Camera()` failed (docs/errors.md); stable across versions, more may come. */
export type CameraSetupErrorCode =
  | 'LENTORA_CAMERA_MANAGER_FAILED'
  | 'LENTORA_CAMERA_MANAGER_IN_USE'
  | 'LENTORA_NO_CAMERA'
  | 'LENTORA_CAMERA_NOT_FOUND'
  | 'LENTORA_CAMERA_BUSY'
  | 'LENTORA_CAMERA_DISCONNECTED'
  | 'LENTORA_CONFIGURATION_REFUSED'
  | 'LENTORA_ENCODER_FAILED'
  | 'LENTORA_H264_UNAVAILABLE'
  | 'LENTORA_H264_ENCODER_FAILED';

/** The Error "Failed to initialize camera" that `new Camera()` throws when the camera cannot be used. */
export interface CameraSetupError extends Error {
  message: 'Failed to initialize camera';
  code: CameraSetupErrorCode;
  /**
   * The specific reason in words, for example "The camera gives 1 stream at a time: 2 were
   * asked"; nothing of it goes to stderr (NODE_DEBUG=lentora shows it there too).
   */
  cause: string;
}

// ---------------------------------------------------------------------------------------------
// Camera

/**
 * One camera that libcamera lists (the first, unless the `camera` key names another), opened,
 * acquired and configured by the constructor. A camera is open in one Camera at a time; several
 * cameras can capture side by side.
 */
export declare class Camera<const C extends CameraConfig = CameraConfig> {
  /**
   * The cameras libcamera lists, in its order (the order `camera` indexes); a new array on every
   * call, empty when there is none.
   * @throws Error when libcamera's camera manager cannot start.
   */
  static list(): CameraInfo[];

  /**
   * Opens and configures the camera.
   * @throws TypeError "Configuration object expected" when `config` is not an object.
   * @throws TypeError or RangeError naming the key, what it takes and what it got, for example
   * `streams[0].width must be an integer from 0 to 65535 (got "640")`.
   * @throws CameraSetupError "Failed to initialize camera" when the camera cannot be opened or
   * configured; its `code` says why.
   */
  constructor(config: C);

  /**
   * Installs the one handler of this camera. "frame" and "error" fill the same slot: the handler
   * installed last receives every event, frames and errors alike (a warning says so, once, when
   * a handler given under one name replaces one given under the other).
   * @throws TypeError "Expected event name and callback".
   */
  on(event: CameraEventName, handler: CameraEventHandler<StreamKindsOf<C>>): void;

  /**
   * Starts capture. Returns false when the camera cannot start (a thread the system will not
   * create included); an error event with the reason follows, and a later start() may try
   * again. While capture runs, a second start() returns false with the error event "Capture
   * already running". A camera that was stopped cannot start again. Running capture keeps the process
   * alive and the Camera from being collected until stop().
   * @throws Error "Event handler not set" when on() was never called.
   */
  start(): boolean;

  /**
   * Stops capture, releases the camera and frees the frame memory. Afterwards the Camera holds
   * neither the process nor itself. Does nothing when capture is not running.
   */
  stop(): void;

  /**
   * Changes controls while capture runs (or before start). The values reach the camera with the
   * next completed capture request, together with those of every call since the previous one;
   * `jpegQuality` applies at once. Always returns true.
   * @throws TypeError "Controls object expected"; a TypeError naming the key when a value is
   * not a number (`brightness must be a number or null (got "bright")`). A call that throws changes
   * nothing. An unknown key is ignored, with a warning "LENTORA_UNKNOWN_CONTROL".
   */
  setControls(controls: Controls): boolean;

  /**
   * The next frame of every h264 stream is a keyframe with its parameter sets: for a viewer that
   * joins a live stream, or after a lost frame. Frames already being encoded come first. Does
   * nothing without an h264 stream or while stopped.
   */
  requestKeyframe(): void;

  /** The values last written into a capture request; a new object on every call. */
  getControls(): AppliedControls;

  /** The camera's control ranges and the mode names; a new object on every call. */
  getCapabilities(): Capabilities;

  /** What the camera made of the configuration's streams; a new object on every call. */
  getConfiguration(): NegotiatedConfiguration;

  /**
   * The next frame event of one stream. A camera that is not running is started, given time
   * for exposure and white balance to settle (see `settleFrames`), and stopped again once the
   * frame is taken, keeping the camera for the next call; a running camera gives its next frame
   * and the handler goes on receiving every event. Rejects with a `CaptureError`.
   * @throws nothing: bad options reject with a TypeError or RangeError naming the key.
   */
  capture<I extends number = 0>(options?: CaptureOptions<I>): Promise<CameraFrameEvent<StreamKindAt<C, I>>>;

  /**
   * The frame events as an async iterator. Started on a camera that is not running, capture
   * runs for as long as the loop does; leaving the loop ends it. An error event ends the
   * iteration with a rejected next(); stop() and close() end it.
   * @throws TypeError or RangeError for options, naming the key.
   */
  frames<I extends number | undefined = undefined>(
    options?: FramesOptions<I & number>,
  ): FrameIterator<I extends number ? StreamKindAt<C, I> : StreamKindsOf<C>>;

  /**
   * Stops capture if it runs and gives the camera back at once, also when it never started.
   * Calling it again does nothing; any other method of a closed Camera throws Error "Camera is
   * closed" with code "LENTORA_CAMERA_CLOSED" (capture() rejects with it).
   */
  close(): void;

  /** close(), for `using camera = new Camera(...)`. */
  [Symbol.dispose](): void;
}
