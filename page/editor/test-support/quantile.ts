// The figure below which a share `q` of the timings lie (0.5 the median, 0.95
// the p95): the nearest-rank value, so it is always one of the timings.
export function quantile(values: number[], q: number): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1))];
}
