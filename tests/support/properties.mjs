// How every property test runs: from a fixed seed, so make test tries the same inputs each time
// and a failure comes back on the next run; each property names how many inputs it tries. A
// failure shows what the failing check said, not only the input.
export const runs = (numRuns) => ({ seed: 20261218, numRuns, includeErrorInReport: true });
