'use strict';
// When a capture that capture() started has settled: automatic exposure and white balance need
// a few frames after the camera starts, and a still taken at once comes out dark or tinted.

// The most frames capture() lets go by before it takes one, when the camera does not say that
// exposure has converged (one second at 30 frames per second).
const defaultSettleFrames = 30;

// A request's metadata says converged: AE locked (libcamera's AeLocked, or its AeState on later
// versions), white balance not reported unlocked, and the exposure the frame was taken with the
// same as the request's before. Boards apply a new exposure a couple of frames after the
// algorithm chose it, so the algorithm can call itself locked while frames still show the old
// one; an exposure that stays put shows the change has reached the sensor.
function converged(metadata, previous) {
  if (!metadata || metadata.aeLocked !== true || metadata.awbLocked === false || !previous)
    return false;
  return metadata.exposureTime === previous.exposureTime &&
    metadata.analogueGain === previous.analogueGain;
}

// Judges each request of one capture once, by its sequence number: the frames of one request
// (a JPEG and an RGB frame) share a verdict, whichever arrives first. The JPEG frame of an
// earlier request may arrive after the RGB frame of a later one, so "settled" is a sequence
// number, not a moment.
class Settler {
  constructor(maxFrames) {
    this.maxFrames = maxFrames;
    this.judged = 0; // requests seen
    this.lastSequence = -1;
    this.previous = null; // metadata of the last request seen
    this.from = maxFrames === 0 ? 0 : null; // first sequence number of the settled capture
  }

  // Whether the frame comes from a request taken once the capture had settled.
  accepts(frame) {
    if (this.from !== null)
      return frame.sequence >= this.from;
    if (frame.sequence <= this.lastSequence)
      return false;
    this.lastSequence = frame.sequence;
    this.judged += 1;
    if (this.judged > this.maxFrames || converged(frame.metadata, this.previous)) {
      this.from = frame.sequence;
      return true;
    }
    this.previous = frame.metadata;
    return false;
  }
}

module.exports = { Settler, defaultSettleFrames };
