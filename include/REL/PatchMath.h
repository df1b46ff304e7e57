#pragma once
// The arithmetic behind the patch primitives and the trampoline: rel32 displacements and
// their reach, the 14-byte absolute-jump thunk, the trampoline's search window and its
// usage line, and the store a write to running code is made in. Plain functions on
// plain numbers, free of Windows, safe from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace REL
{
	// A 5-byte relative call (0xE8) or jump (0xE9): the opcode, then a signed 32-bit
	// displacement counted from the end of the instruction.
	inline constexpr std::size_t rel32_size = 5;

	// A thunk: FF 25 00000000 (jump through the pointer right after it), then the
	// destination, little-endian.
	inline constexpr std::size_t thunk_size = 14;
	using ThunkBytes = std::array<std::uint8_t, thunk_size>;

	// Half the reach of a rel32 and the trampoline's search radius: 2 GiB.
	inline constexpr std::uint64_t two_gib = 0x80000000;

	// The displacement of a rel32 at `site` that lands on `target`: target - (site + 5).
	// Empty when the target lies beyond a signed 32-bit displacement of site + 5.
	std::optional<std::int32_t> rel32_displacement(std::uintptr_t site, std::uintptr_t target);

	// Where a rel32 at `site` with `displacement` lands: site + 5 + the displacement,
	// sign-extended. A displacement with its top bit set lands before the site.
	std::uintptr_t rel32_target(std::uintptr_t site, std::int32_t displacement);

	// The five bytes of a rel32 instruction: opcode, then the displacement little-endian.
	std::array<std::uint8_t, rel32_size> rel32_bytes(std::uint8_t opcode, std::int32_t displacement);

	ThunkBytes thunk_bytes(std::uintptr_t destination);

	// The one store in which bytes that other threads may load change. A slot goes out in
	// one store with the threads running; code changes only with every other thread
	// stopped (REL/CodeWrite.h), and still in one store where one covers the bytes, so that
	// a thread that somehow ran would see all of the old bytes or all of the new ones:
	// - aligned_store: they are a naturally aligned 1, 2, 4 or 8 bytes, written as one
	//   plain store of that width;
	// - exchange8: they lie within one aligned 8 bytes, rewritten whole by a locked
	//   8-byte compare-exchange;
	// - exchange16: they lie within one aligned 16 bytes, rewritten whole by a locked
	//   16-byte compare-exchange;
	// - threads_stopped: no single store covers them (they run across a 16-byte
	//   boundary, or there are more than 16): they are copied, which only the stop of
	//   every other thread makes safe.
	enum class CodeStore
	{
		aligned_store,
		exchange8,
		exchange16,
		threads_stopped,
	};

	// The store for `size` (at least 1) bytes at `address`.
	CodeStore code_store(std::uintptr_t address, std::size_t size);

	// The aligned block of `width` bytes (8 or 16) that holds `address`.
	inline constexpr std::uintptr_t block_of(std::uintptr_t address, std::size_t width)
	{
		return address - address % width;
	}

	// `value` rounded up or down to a multiple of `granularity`; 0 when the granularity is
	// 0. Rounding up past the top of the address space gives the top (no room there).
	std::uint64_t align_up(std::uint64_t value, std::uint64_t granularity);
	std::uint64_t align_down(std::uint64_t value, std::uint64_t granularity);

	// The half-open window [low, high) around `target` where a trampoline block may lie.
	struct SearchWindow
	{
		std::uint64_t low = 0;
		std::uint64_t high = 0;

		friend bool operator==(const SearchWindow&, const SearchWindow&) = default;
	};

	SearchWindow search_window(std::uint64_t target, std::uint64_t granularity);

	// Where a block of `size` bytes goes in a free region [base, base + region_size): its
	// base rounded up to the granularity, provided the block still fits after that.
	// Empty when it does not fit, and when that start would be address 0, which would let
	// the system place the block anywhere. (The walk queries from the bottom of the
	// search window upward, and the region Windows reports for a free address starts at
	// that address's page, so the start never lies below the window.)
	std::optional<std::uint64_t> fit_in_free_region(std::uint64_t base, std::uint64_t region_size, std::uint64_t granularity,
		std::uint64_t size);

	// "{name} => {used}B / {capacity}B ({used / capacity * 100:05.2f}%)"
	std::string trampoline_stats(std::string_view name, std::uint64_t used, std::uint64_t capacity);
}
