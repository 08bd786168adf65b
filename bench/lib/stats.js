'use strict';
// Order statistics for benchmark samples: median, quantiles and the spread we report.

function sorted(values) {
  return [...values].sort((a, b) => a - b);
}

// Quantile by linear interpolation between the closest ranks (q in [0, 1]).
function quantile(values, q) {
  if (values.length === 0) return NaN;
  const s = sorted(values);
  const pos = (s.length - 1) * q;
  const lo = Math.floor(pos);
  const hi = Math.ceil(pos);
  return s[lo] + (s[hi] - s[lo]) * (pos - lo);
}

function median(values) {
  return quantile(values, 0.5);
}

// Median with its spread: the interquartile range and the extremes, and the sample count.
function summary(values) {
  return {
    median: median(values),
    p25: quantile(values, 0.25),
    p75: quantile(values, 0.75),
    min: Math.min(...values),
    max: Math.max(...values),
    n: values.length,
  };
}

// Relative spread (IQR / median) in percent, for the printed line.
function spreadPercent(s) {
  return s.median ? (100 * (s.p75 - s.p25)) / s.median : NaN;
}

module.exports = { quantile, median, summary, spreadPercent };
