/*
 * Does the address arithmetic behind patching, without touching memory or keeping state: it
 * encodes and decodes relative branches, builds thunks, picks a way to store code and works out
 * where a block near a target can go. The allocation helpers stop at the ends of the address range
 * instead of wrapping.
 */
#include "REL/PatchMath.h"

#include <limits>

#include <fmt/format.h>

namespace REL
{
	namespace
	{
		constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
	}

	std::optional<std::int32_t> rel32_displacement(std::uintptr_t site, std::uintptr_t target)
	{
		// Two's-complement wrap-around makes the difference right in both directions.
		const auto distance = static_cast<std::int64_t>(static_cast<std::uint64_t>(target) - (static_cast<std::uint64_t>(site) + rel32_size));
		if (distance < std::numeric_limits<std::int32_t>::min() || distance > std::numeric_limits<std::int32_t>::max()) {
			return std::nullopt;
		}
		return static_cast<std::int32_t>(distance);
	}

	std::uintptr_t rel32_target(std::uintptr_t site, std::int32_t displacement)
	{
		return static_cast<std::uintptr_t>(static_cast<std::uint64_t>(site) + rel32_size +
										   static_cast<std::uint64_t>(static_cast<std::int64_t>(displacement)));
	}

	std::array<std::uint8_t, rel32_size> rel32_bytes(std::uint8_t opcode, std::int32_t displacement)
	{
		const auto value = static_cast<std::uint32_t>(displacement);
		return { opcode, static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
			static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24) };
	}

	ThunkBytes thunk_bytes(std::uintptr_t destination)
	{
		// FF 25 with a zero displacement is an indirect jump through the eight bytes right after
		// it, where the loop puts the destination, lowest byte first.
		ThunkBytes bytes{ 0xFF, 0x25, 0x00, 0x00, 0x00, 0x00 };
		const auto value = static_cast<std::uint64_t>(destination);
		for (std::size_t i = 0; i < 8; ++i) {
			bytes[6 + i] = static_cast<std::uint8_t>(value >> (8 * i));
		}
		return bytes;
	}

	CodeStore code_store(std::uintptr_t address, std::size_t size)
	{
		const std::uintptr_t last = address + size - 1;
		if ((size == 1 || size == 2 || size == 4 || size == 8) && address % size == 0) {
			return CodeStore::aligned_store;
		}
		// Five bytes at 0x1006 end at 0x100A: they cross an 8-byte boundary but stay in one
		// 16-byte block, so exchange16 is chosen. At 0x100E they cross both, and threads have to
		// be stopped.
		if (size <= 8 && block_of(address, 8) == block_of(last, 8)) {
			return CodeStore::exchange8;
		}
		if (size <= 16 && block_of(address, 16) == block_of(last, 16)) {
			return CodeStore::exchange16;
		}
		return CodeStore::threads_stopped;
	}

	std::uint64_t align_up(std::uint64_t value, std::uint64_t granularity)
	{
		if (granularity == 0) {
			return 0;
		}
		const std::uint64_t remainder = value % granularity;
		if (remainder == 0) {
			return value;
		}
		const std::uint64_t step = granularity - remainder;
		// Stops at the highest value when rounding up would overflow.
		return value > top - step ? top : value + step;
	}

	std::uint64_t align_down(std::uint64_t value, std::uint64_t granularity)
	{
		if (granularity == 0) {
			return 0;
		}
		return value - value % granularity;
	}

	SearchWindow search_window(std::uint64_t target, std::uint64_t granularity)
	{
		SearchWindow window;
		window.low = target >= two_gib ? align_up(target - two_gib, granularity) : 0;
		window.high = target >= top - two_gib ? top : align_down(target + two_gib, granularity);
		return window;
	}

	std::optional<std::uint64_t> fit_in_free_region(std::uint64_t base, std::uint64_t region_size, std::uint64_t granularity,
		std::uint64_t size)
	{
		const std::uint64_t end = base > top - region_size ? top : base + region_size;
		const std::uint64_t start = align_up(base, granularity);
		// A start of zero means a zero granularity or a region at address zero; testing `start >=
		// end` first keeps the subtraction from wrapping.
		if (start == 0 || start >= end || end - start < size) {
			return std::nullopt;
		}
		return start;
	}

	std::string trampoline_stats(std::string_view name, std::uint64_t used, std::uint64_t capacity)
	{
		const double percent = static_cast<double>(used) / static_cast<double>(capacity) * 100.0;
		return fmt::format("{} => {}B / {}B ({:05.2f}%)", name, used, capacity, percent);
	}
}
