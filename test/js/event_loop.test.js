'use strict';
// The event loop while a handler is slower than the camera, and what stop() leaves behind:
// timers and signal handlers keep their turn, and no event reaches the handler after stop().

const test = require('node:test');
const assert = require('node:assert');
const { runCamera } = require('./camera_fixture');

// The bounds below are wall-clock figures of the loop's own work around a busy handler; under
// emulation (scripts/cross) that work is several times slower than on any board, so the figures
// say nothing about one there.
const emulated = Boolean(process.env.LENTORA_EMULATED) &&
  'wall-clock bounds of the event loop are not a board\'s under emulation';

// The share of the measured seconds beyond which the main thread's wait for a processor, not the
// engine, decides how many frames the handler takes: on a machine that keeps it off a processor
// that long (six busy processes a core: 85%), the loop's own work between two handler calls waits
// for one each time, and the frame rate measures the machine. The kernel's scheduler statistics
// tell that wait.
const MOST_RUN_QUEUE_WAIT = 0.25;

test('a 20 ms handler at 60 frames/s: a 100 ms interval fires 8 times a second, SIGINT is handled within 200 ms', { skip: emulated }, async (t) => {
  const { report, code, stderr } = await runCamera(`
    const camera = new Camera({ streams: [{ type: 'rgb', width: 64, height: 48 }],
      controls: { targetFps: 60 } });
    // Nanoseconds the main thread has spent ready to run, waiting for a processor; null where the
    // kernel keeps no scheduler statistics.
    const runQueueWait = () => {
      try {
        const stat = require('node:fs').readFileSync('/proc/self/task/' + process.pid + '/schedstat', 'utf8');
        return Number(stat.split(' ')[1]);
      } catch {
        return null;
      }
    };
    let frames = 0;
    camera.on('frame', () => {
      frames++;
      // 20 ms of work per frame: more than the camera's 16.7 ms interval.
      const until = Date.now() + 20;
      while (Date.now() < until);
    });
    if (camera.start() !== true) throw new Error('start failed');

    // Measured from the first frame on, once the handler is busy.
    const begin = () => new Promise((resolve) => {
      const poll = setInterval(() => { if (frames > 0) { clearInterval(poll); resolve(); } }, 5);
    });
    begin().then(() => {
      const waitedBefore = runQueueWait();
      const began = Date.now();
      const framesAtBegin = frames;
      let ticks = 0;
      const interval = setInterval(() => ticks++, 100);
      let sentAt = 0;
      setTimeout(() => { sentAt = Date.now(); process.kill(process.pid, 'SIGINT'); }, 1500);
      process.on('SIGINT', () => {
        const signalDelay = Date.now() - sentAt;
        // The rest of the three seconds, then the figures.
        setTimeout(() => {
          clearInterval(interval);
          const seconds = (Date.now() - began) / 1000;
          const waited = runQueueWait();
          camera.stop();
          report({ ticksPerSecond: ticks / seconds, signalDelay, framesPerSecond: (frames - framesAtBegin) / seconds,
            waitShare: waited === null || waitedBefore === null ? null : (waited - waitedBefore) / 1e9 / seconds });
        }, Math.max(0, 3000 - (Date.now() - began)));
      });
    });
  `);
  assert.equal(code, 0, stderr);
  assert.ok(report, stderr);
  // The handler was busy throughout: most of the camera's frames reached it, unless the machine
  // kept the main thread from a processor. The bounds of the timer and the signal, which the
  // documentation gives, are checked all the same.
  if (report.waitShare !== null && report.waitShare > MOST_RUN_QUEUE_WAIT) {
    t.diagnostic(`the main thread waited for a processor ${Math.round(report.waitShare * 100)}% of the time: ` +
      `its ${report.framesPerSecond.toFixed(1)} frames a second are the machine's, not checked`);
  } else {
    assert.ok(report.framesPerSecond >= 30, `the handler received ${report.framesPerSecond} frames a second`);
  }
  assert.ok(report.ticksPerSecond >= 8, `the 100 ms interval fired ${report.ticksPerSecond} times a second`);
  assert.ok(report.signalDelay <= 200, `SIGINT was handled after ${report.signalDelay} ms`);
});

// stop() from inside the handler, from a timer and from a SIGINT handler, with frames of each
// kind queued behind a slow handler and an error event on its way: once stop() has returned,
// the handler sees nothing more.
const stopCases = [
  { name: 'rgb, stop inside the handler', streams: ['rgb'], where: 'handler' },
  { name: 'jpeg and rgb, stop from a timer', streams: ['jpeg', 'rgb'], where: 'timer' },
  { name: 'jpeg with 3 encoder threads, stop from a SIGINT handler', streams: ['jpeg'], threads: 3, where: 'signal' },
  { name: 'an unplug on its way, stop inside the handler', streams: ['rgb'], where: 'handler', faults: { unplug: 8 } },
];
for (const c of stopCases) {
  test(`no event after stop(): ${c.name}`, async () => {
    const { report, code, stderr } = await runCamera(`
      const streams = ${JSON.stringify(c.streams)}.map((type) => ({ type, width: 64, height: 48 }));
      const camera = new Camera({ streams, controls: { targetFps: 500 },
        jpegEncoderThreads: ${c.threads ?? 1} });
      let stopped = false;
      let afterStop = 0;
      let events = 0;
      const stop = () => {
        if (stopped) return;
        camera.stop();
        stopped = true;
        // Long enough for whatever was queued to come up, had it not been dropped.
        setTimeout(() => report({ events, afterStop }), 300);
      };
      process.on('SIGINT', stop);
      camera.on('frame', () => {
        if (stopped) { afterStop++; return; }
        events++;
        // Slower than the camera, so that events queue up behind this one.
        const until = Date.now() + 10;
        while (Date.now() < until);
        if (events !== 4) return;
        if (${JSON.stringify(c.where)} === 'handler') stop();
        else if (${JSON.stringify(c.where)} === 'timer') setTimeout(stop, 0);
        else process.kill(process.pid, 'SIGINT');
      });
      if (camera.start() !== true) throw new Error('start failed');
    `, c.faults ? { sim: { faults: c.faults } } : {});
    assert.equal(code, 0, stderr);
    assert.ok(report, stderr);
    assert.equal(report.afterStop, 0, `${report.afterStop} events after stop()`);
  });
}
