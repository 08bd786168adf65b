'use strict';
// Turns measured figures into the printed lines, bench/results.json and the block in bench/README.md.

const fs = require('node:fs');
const { spreadPercent } = require('./stats');

// Thrown by a benchmark that ran but could not produce its figure (too few samples, a count
// that came out empty): the figure is reported as not measured, with the reason, and the run
// does not fail for it.
class NotMeasured extends Error {}

function fmt(value, digits = 3) {
  if (!Number.isFinite(value)) return String(value);
  if (Math.abs(value) >= 1000) return value.toFixed(0);
  return Number(value.toPrecision(digits)).toString();
}

function targetText(target) {
  if (!target) return 'report';
  return `${target.op} ${target.value}`;
}

function isMet(ratio, target) {
  if (!target || !Number.isFinite(ratio)) return null;
  return target.op === '≥' ? ratio >= target.value : ratio <= target.value;
}

// One printed line: the figure with its spread, the anchor with its spread, their ratio and
// whether the target holds.
function line(figure) {
  if (figure.error) return `${figure.title}: FAILED (${figure.error.split('\n')[0]})`;
  if (figure.notMeasured) return `${figure.title}: not measured (${figure.notMeasured})`;
  const v = figure.value;
  const parts = [
    `${figure.title}: ${fmt(v.median)} ${figure.unit}`,
    v.p25 !== undefined ? `(IQR ±${fmt(spreadPercent(v) / 2, 2)}%, n=${v.n})` : '',
  ];
  if (figure.anchor) {
    const a = figure.anchor.value;
    parts.push(`| ${figure.anchor.name}: ${fmt(a.median)} ${figure.anchor.unit}`);
    if (a.p25 !== undefined) parts.push(`(IQR ±${fmt(spreadPercent(a) / 2, 2)}%, n=${a.n})`);
  }
  if (Number.isFinite(figure.ratio)) parts.push(`| ratio ${fmt(figure.ratio)}`);
  parts.push(`| target ${targetText(figure.target)}`);
  if (figure.met !== null) parts.push(figure.met ? 'MET' : 'MISSED');
  return parts.filter(Boolean).join(' ');
}

// Runs one benchmark: its figures, or a single figure saying why there are none. Only an error
// other than NotMeasured means the benchmark could not run (`failed`).
async function runBenchmark(benchmark) {
  try {
    return { figures: await benchmark.fn(), failed: false };
  } catch (err) {
    const reason = String((err && err.message) || err);
    const notMeasured = err instanceof NotMeasured;
    const figure = { id: benchmark.title, title: benchmark.title, [notMeasured ? 'notMeasured' : 'error']: reason };
    return { figures: [figure], failed: !notMeasured, reason };
  }
}

function writeJson(file, results) {
  const tmp = `${file}.tmp`;
  fs.writeFileSync(tmp, JSON.stringify(results, null, 2) + '\n');
  fs.renameSync(tmp, file);
}

// Rewrites the benchmark block of bench/README.md, between its two markers, with the latest
// figures, opened by the `lead` paragraph and followed by the `after` one.
function writeReadme(file, results, lead = '', after = '') {
  const start = '<!-- bench:start -->';
  const end = '<!-- bench:end -->';
  const text = fs.readFileSync(file, 'utf8');
  const from = text.indexOf(start);
  const to = text.indexOf(end);
  if (from < 0 || to < from) throw new Error(`${file} has no benchmark block`);
  const rows = results.figures.map((f) => {
    if (f.error) return `| ${f.title} | failed | | | |`;
    if (f.notMeasured) return `| ${f.title} | not measured: ${f.notMeasured} | | | |`;
    const anchor = f.anchor ? `${fmt(f.anchor.value.median)} ${f.anchor.unit} (${f.anchor.name})` : '—';
    const ratio = Number.isFinite(f.ratio) ? fmt(f.ratio) : '—';
    const verdict = f.met === null ? targetText(f.target) : `${targetText(f.target)}: ${f.met ? 'met' : 'missed'}`;
    return `| ${f.title} | ${fmt(f.value.median)} ${f.unit} | ${anchor} | ${ratio} | ${verdict} |`;
  });
  const m = results.machine;
  const block = [
    start,
    ...(lead ? [lead, ''] : []),
    `Full run of ${results.date.slice(0, 10)} on ${m.cpu} (${m.cores} cores, Linux ${m.kernel}, ` +
      `Node ${m.node}, load average ${m.loadAverageAtStart.toFixed(1)} at start and ` +
      `${m.loadAverageAtEnd.toFixed(1)} at end): the real addon on the simulated camera in its static-content mode, each ` +
      'figure measured beside its anchor in the same run; medians (spreads, and the measured ' +
      'causes of each figure, in `bench/results.json`). `npm run bench -- --quick` is the ' +
      'short smoke run CI makes.',
    '',
    '| figure | module | anchor | ratio | target |',
    '| --- | --- | --- | --- | --- |',
    ...rows,
    '',
    ...(after ? [after, ''] : []),
    '![Capture-to-handler latency](latency.png)',
    '![Throughput against frame size](throughput.png)',
    '![JPEG throughput against encoder threads](threads.png)',
    end,
  ].join('\n');
  fs.writeFileSync(file, text.slice(0, from) + block + text.slice(to + end.length));
}

module.exports = { line, isMet, writeJson, writeReadme, fmt, NotMeasured, runBenchmark };
