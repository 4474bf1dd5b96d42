#pragma once
// A small direct-mapped cache of the texts of floats, for the places that
// write the same few figures again and again (a page's series, "divide").
// One object per thread (thread_local): it is not safe to share.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

namespace numbers {

// `Slots` entries (a power of two), each holding a text of fewer than
// `TextSize` bytes; longer texts are made every time.
template <std::size_t Slots, std::size_t TextSize>
class FloatTextCache {
    static_assert(std::has_single_bit(Slots), "the slot count must be a power of two");
    static_assert(Slots >= 2 && Slots <= (1u << 16));
    static_assert(TextSize <= 256, "a text's length is kept in one byte");

  public:
    // Appends the text of `f` to `out`: the kept one, or `make(f)` (a
    // std::string), which is then kept when it fits.
    template <typename Make>
    void append(std::string& out, float f, Make&& make) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &f, sizeof bits);
        Slot& slot = slots_[(bits * kMultiplier) >> kShift];
        if (slot.size == 0 || slot.bits != bits) {
            std::string text = make(f);
            if (text.empty() || text.size() >= TextSize) {
                out += text;
                return;
            }
            slot.bits = bits;
            slot.size = static_cast<std::uint8_t>(text.size());
            std::memcpy(slot.text, text.data(), text.size());
        }
        out.append(slot.text, slot.size);
    }

  private:
    // Fibonacci hashing: the top bits of the product pick the slot.
    static constexpr std::uint32_t kMultiplier = 2654435761u;
    static constexpr int kShift = 32 - std::countr_zero(Slots);

    struct Slot {
        std::uint32_t bits = 0;
        std::uint8_t size = 0;  // 0: empty
        char text[TextSize - 1] = {};
    };
    std::array<Slot, Slots> slots_{};
};

}  // namespace numbers
