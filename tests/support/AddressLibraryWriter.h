#pragma once
// Writes Address Library files of every format the plugin reads, for tests, fuzz seeds
// and benchmarks, and spoils valid ones in one named way each (truncate, wrong count,
// bad type byte, other format). Platform-free.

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

		friend bool operator==(const AddressEntry&, const AddressEntry&) = default;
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

	// The packed entries alone, as write_v2 encodes them: per entry the shortest ID code
	// and the shortest offset code, scaled by `pointer_size` when that is strictly
	// shorter (never when `pointer_size` is 0 or below).
	std::vector<std::uint8_t> encode_packed(std::span<const AddressEntry> entries, std::int32_t pointer_size = 8);

	// A packed file around entry bytes written by hand (type bytes of one's choosing).
	struct PackedHeader
	{
		std::int32_t format = 2;
		FileVersion version = game_version;
		std::string name = "Starfield.exe";   // any length: the writer does not check
		std::int32_t pointer_size = 8;
		std::int32_t address_count = 0;
	};
	std::vector<std::uint8_t> write_packed(const PackedHeader& header, std::span<const std::uint8_t> entry_bytes);

	// A format-5 file of the given elements, its header claiming `element_count`
	// (by default the number of elements).
	std::vector<std::uint8_t> write_v5_elements(std::span<const std::uint32_t> elements,
		FileVersion version = game_version, std::int64_t element_count = -1);

	// Where a packed file's entries begin: 32 + its name length.
	std::size_t packed_entries_start(std::span<const std::uint8_t> file);

	// One fault each, on a copy.
	std::vector<std::uint8_t> truncated(std::vector<std::uint8_t> file, std::size_t keep);
	std::vector<std::uint8_t> with_format(std::vector<std::uint8_t> file, std::int32_t format);
	std::vector<std::uint8_t> with_packed_count(std::vector<std::uint8_t> file, std::int32_t count);
	std::vector<std::uint8_t> with_v5_count(std::vector<std::uint8_t> file, std::int32_t count);
	std::vector<std::uint8_t> with_v0_count(std::vector<std::uint8_t> file, std::uint64_t count);
	// Replaces the type byte of packed entry `index` (counted from 0) with `type`.
	std::vector<std::uint8_t> with_type_byte(std::vector<std::uint8_t> file, std::size_t index, std::uint8_t type = 0x08);
}
