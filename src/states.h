#pragma once
// Home Assistant's states endpoints: GET /api/states (every entity's current
// state object) and GET /api/states/<entity id> (one of them), decoded while
// the body streams in, keeping only what Solvik reads: the entity id, the
// state, and the attributes unit_of_measurement, state_class, device_class
// and friendly_name. Memory stays bounded whatever the size of the answer
// (a large home's list is several MB). Nothing here keeps state; every
// function may run on several threads at once. The network calls block.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/fetch/fetch.h"
#include "src/config.h"

namespace solvik {

// One entity's current state, as far as Solvik reads it. A member that is
// missing, null or of another JSON type than a string leaves its field empty
// (Unit: nullopt, the sensor has no unit).
struct EntityState {
    std::string EntityId;
    std::string State;
    std::optional<std::string> Unit;  // attributes.unit_of_measurement
    std::string StateClass;           // attributes.state_class
    std::string DeviceClass;          // attributes.device_class
    std::string FriendlyName;         // attributes.friendly_name
    bool operator==(const EntityState&) const = default;
};

// The two shapes of answer: the list of GET /api/states, the one object of
// GET /api/states/<id>.
enum class StatesShape { List, One };

// Decodes a states answer while it streams in. Keys match exactly first,
// then without regard to ASCII case; the later member wins; members not read
// are checked as JSON and dropped, their strings never buffered. A list's
// item that is null is skipped; one that is not an object is the error
// "json: cannot read <kind> into state object (want object)", as is a body
// of the wrong shape. A kept text beyond 64 KiB is the error "<member>
// longer than 64 KiB". Other errors read as lib/json's. One decoder is used
// by one thread at a time.
class StatesDecoder {
  public:
    using EntityHandler = std::function<void(EntityState&&)>;
    StatesDecoder(StatesShape shape, EntityHandler onEntity);
    ~StatesDecoder();
    StatesDecoder(const StatesDecoder&) = delete;
    StatesDecoder& operator=(const StatesDecoder&) = delete;

    // Decodes the next piece, handing each completed entity to onEntity.
    // After an error, feed no more.
    std::expected<void, std::string> feed(std::string_view piece);
    // Ends the body: how many entities it held, or the error of a body cut short.
    std::expected<std::size_t, std::string> finish();
    // Whether the error was a text beyond the 64 KiB limit.
    bool overLimit() const;

  private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// A whole body decoded by those rules, fed in pieces of `pieceSize` bytes.
std::expected<std::vector<EntityState>, std::string> decodeStates(std::string_view body,
                                                                  StatesShape shape,
                                                                  std::size_t pieceSize = SIZE_MAX);

// BaseURL + "/api/states", and + "/" + the entity id percent-encoded (letters,
// digits and - _ . ~ stay).
std::string statesURL(const Config& config);
std::string stateURL(const Config& config, std::string_view entityID);

// The largest states answer read: a large home's list is a few MB, one
// state object a few hundred bytes. Beyond it the query fails with
// `Get "<url>": response body larger than 32 MiB`. (Memory stays bounded
// anyway; this bounds the time a hostile answer can take.)
inline constexpr std::uint64_t kStatesBodyLimit = std::uint64_t{32} << 20;

// GET /api/states with the token of bearerToken(): each entity to onEntity.
// Errors as queryHistory's (the client's, "got a non-200 status code. Check
// the correctness of sensors IDs -<status>", a decoding error), and the body
// limit above. Returns how many entities the answer held.
std::expected<std::size_t, std::string> fetchStates(const Config& config,
                                                    const StatesDecoder::EntityHandler& onEntity,
                                                    const fetch::Options& options = {});

// GET /api/states/<entity id>: that entity's state, with the same errors
// (a 404 for an entity that Home Assistant does not know).
std::expected<EntityState, std::string> fetchState(const Config& config, std::string_view entityID,
                                                   const fetch::Options& options = {});

}  // namespace solvik
