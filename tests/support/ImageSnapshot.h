#pragma once
// The game's code and read-only data, byte for byte: a copy of every executable or
// read-only section of this program (the stand-in game) taken when it is made, and the
// ranges that differ later. A test takes one before the plugin starts and checks that
// nothing changed outside the places the plugin was allowed to patch.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vh::test
{
	struct ByteRange
	{
		std::uintptr_t address = 0;
		std::size_t size = 0;

		bool contains(const ByteRange& other) const
		{
			return other.address >= address && other.address + other.size <= address + size;
		}
	};

	class ImageSnapshot
	{
	public:
		ImageSnapshot();

		// Runs of bytes that differ from the copy, in address order.
		std::vector<ByteRange> changes() const;

		// The changes that no range in `allowed` holds, as text ("" when there are none).
		std::string changes_outside(const std::vector<ByteRange>& allowed) const;

	private:
		struct Section
		{
			std::string name;
			std::uintptr_t address;
			std::vector<std::uint8_t> bytes;
		};
		std::vector<Section> _sections;
	};

	// A table slot and a 5-byte instruction as ranges.
	ByteRange slot_range(const void* table, std::size_t index);
	ByteRange rel32_range(std::uintptr_t site);
}
