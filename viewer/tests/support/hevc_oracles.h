// Answers about HEVC streams from sources this project did not write: the trace_headers
// bitstream filter's reading of every header, and x265's own per-frame log of picture
// order counts and reference lists. Also the shared set of x265 streams they are asked about.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "viewer/tests/support/x265_stream.h"

namespace vesko::testing {

// One syntax element as trace_headers prints it: its bit position in the unit's RBSP
// (the NAL unit header included), its name with any "[i]" suffix, and its value.
struct TracedElement {
    uint64_t position = 0;
    std::string name;
    int64_t value = 0;
};

struct TracedUnit {
    std::vector<TracedElement> elements;

    const TracedElement* find(std::string_view name) const;
    // The value of the first element of this name; fallback when there is none.
    int64_t value(std::string_view name, int64_t fallback = -1) const;
    bool has(std::string_view name) const { return find(name) != nullptr; }
};

// Every NAL unit the filter reads, in stream order; empty when the filter is missing.
std::vector<TracedUnit> trace_headers(const std::vector<Bytes>& units);
// Every value of the elements of this name (no "[i]" suffix), across the units in order.
std::vector<int64_t> traced_values(const std::vector<TracedUnit>& units, std::string_view name);

struct X265Frame {
    uint32_t encode_order = 0;
    std::string type;  // "I-SLICE", "P-SLICE", "B-SLICE", "b-SLICE"
    int32_t poc = 0;
    std::vector<int32_t> list0, list1;
};

// The frame lines of a csv-log-level=1 or 2 log, in encode order.
std::vector<X265Frame> read_x265_csv(const std::string& path);

struct EncodedWithLog {
    std::vector<Bytes> units;
    std::vector<X265Frame> frames;
};
// Encodes with x265 writing its per-frame log beside, and reads the log back.
EncodedWithLog encode_with_log(const StreamSpec& shape);

struct OracleStream {
    const char* name;
    StreamSpec shape;
    bool decodable;  // Main 8-bit 4:2:0: the built-in decoder takes it
};
// Open GOP with CRA and RASL pictures, several slices, temporal layers, many coding tools,
// 10-bit, 4:4:4, scaling lists, 4-bit POC LSBs, several references.
std::span<const OracleStream> oracle_streams();

}  // namespace vesko::testing
