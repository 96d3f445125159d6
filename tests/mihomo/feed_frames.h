// Deterministic /connections messages for the telemetry's differential test
// and benchmark: the benchmark's steady frame, and a feed with churn in
// which connections open, move bytes and close over many frames.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mihomo_test {

// `n` connections spread over `hosts` hosts and 200 ports, every counter
// offset by `bytes`; the same ids in every call, so two calls with different
// `bytes` make consecutive frames.
std::string SteadyMessage(int n, int hosts, int64_t bytes);

// `frames` consecutive messages with about `conns` open connections each:
// every route class, hosts by name and by sniffing, ports by user and by
// listener name, ids in and out of UUID form, escaped texts, counters as
// fractions, an empty list as null, and fields the telemetry does not read.
std::vector<std::string> ChurnFeed(int conns, int frames, uint64_t seed);

}  // namespace mihomo_test
