-- Prints one machine-readable line at the end of a wrk run: requests, duration, errors and the
-- latency percentiles in microseconds. Read by bench/run.sh.
done = function(summary, latency, requests)
  local errors = summary.errors.connect + summary.errors.read + summary.errors.write
      + summary.errors.status + summary.errors.timeout
  io.write(string.format("wrk_result %d %d %d %.1f %.1f %.1f\n", summary.requests,
      summary.duration, errors, latency:percentile(50), latency:percentile(90),
      latency:percentile(99)))
end
