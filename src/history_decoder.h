#pragma once
// Home Assistant's history answer decoded while it streams in: one JSON array
// of arrays of state records, each record's "state" and "last_updated" read
// (keys matched exactly first, then without regard to ASCII case; the later
// member wins), every other member checked as JSON and dropped. null stands
// for an empty list or record, or leaves a field empty. Errors read as
// lib/json's: "json: cannot read <kind> into <where> (want <type>)", "parsing
// time ...", "invalid character ... at offset N", "unexpected end of JSON
// input". A state, last_updated or number text longer than 64 KiB is the
// error "<state|last_updated|number> longer than 64 KiB"; strings of members
// that are not read are skipped unbuffered, so memory stays bounded whatever
// the answer's size. A decoder is used by one thread at a time; separate
// decoders are independent.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/clock/clock.h"

namespace solvik {

// One state record of a history answer.
struct StateRecord {
    std::string State;         // as Home Assistant wrote it; empty for null or a missing key
    clocks::Time LastUpdated;  // with the offset as written; the zero time for null or missing
    bool operator==(const StateRecord&) const = default;
};

// One list per entity of the answer, each in the answer's order.
using HistoryResult = std::vector<std::vector<StateRecord>>;

// Receives each record with the index of the list that holds it (0 for the
// first), in the answer's order.
using ListRecordHandler = std::function<void(std::size_t list, const StateRecord&)>;

class HistoryDecoder {
  public:
    explicit HistoryDecoder(ListRecordHandler onRecord);
    ~HistoryDecoder();
    HistoryDecoder(const HistoryDecoder&) = delete;
    HistoryDecoder& operator=(const HistoryDecoder&) = delete;

    // Decodes the next piece of the body, handing every record completed in
    // it to onRecord. After an error, feed no more.
    std::expected<void, std::string> feed(std::string_view piece);

    // Ends the body: the number of lists it held (a null list counted), or
    // the error of a body cut short.
    std::expected<std::size_t, std::string> finish();

    // Whether the error was a text beyond the 64 KiB limit (a hostile answer
    // rather than a malformed one).
    bool overLimit() const;

  private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// Decodes a whole history body by the same rules, every list kept, feeding
// it to the decoder in pieces of `pieceSize` bytes (for tests and tools).
std::expected<HistoryResult, std::string> decodeHistory(std::string_view body,
                                                        std::size_t pieceSize = SIZE_MAX);

}  // namespace solvik
