#pragma once
// Writes Address Library files of every format the plugin reads, for tests, fuzz seeds
// and benchmarks. Platform-free.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vh::test
{
	struct AddressEntry
	{
		std::uint64_t id;
		std::uint64_t offset;
	};

	using FileVersion = std::array<std::int32_t, 4>;

	inline constexpr FileVersion game_version{ 1, 15, 216, 0 };

	// Format 0: u64 count, then sorted {u64 id, u64 offset} entries.
	std::vector<std::uint8_t> write_v0(std::span<const AddressEntry> entries);

	// Formats 1 and 2: the packed header, then entries encoded with the codes that fit
	// (including offsets scaled by the pointer size where that is shorter), in the order
	// given: the reader sorts.
	std::vector<std::uint8_t> write_v2(std::span<const AddressEntry> entries, FileVersion version = game_version,
		std::int32_t format = 2, std::int32_t pointer_size = 8, const std::string& name = "Starfield.exe");

	// Format 5: the 96-byte header, then u32 offsets indexed by ID (0 = no offset).
	std::vector<std::uint8_t> write_v5(std::span<const AddressEntry> entries, FileVersion version = game_version);
}
