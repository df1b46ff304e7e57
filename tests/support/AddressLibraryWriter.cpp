/*
 * Turns address entries into library file bytes in memory and patches single fields of finished
 * files. encode_packed picks a code for each entry with cheapest, and write_packed puts the header
 * before those bytes; write_v5 spreads entries into an ID-indexed table that write_v5_elements
 * writes out. The with_ functions take the file by value and overwrite bytes in place, so its
 * length stays the same. Their offsets must match the layouts written here, so a header change
 * touches both.
 */
#include "AddressLibraryWriter.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vh::test
{
	namespace
	{
		template <class T>
		void put(std::vector<std::uint8_t>& out, T value)
		{
			const auto at = out.size();
			out.resize(at + sizeof(T));
			std::memcpy(out.data() + at, &value, sizeof(T));
		}

		// Writes the low `size` bytes, lowest first: 0x1234 with size 2 gives 34 12. Size 0 writes
		// nothing, which is what code 1 needs.
		void put_sized(std::vector<std::uint8_t>& out, std::uint64_t value, unsigned size)
		{
			for (unsigned i = 0; i < size; ++i) {
				out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
			}
		}

		template <class T>
		void set(std::vector<std::uint8_t>& file, std::size_t at, T value)
		{
			if (at + sizeof(T) > file.size()) {
				throw std::out_of_range("field beyond the end of the file");
			}
			std::memcpy(file.data() + at, &value, sizeof(T));
		}

		void put_version(std::vector<std::uint8_t>& out, const FileVersion& version)
		{
			for (const auto part : version) {
				put(out, part);
			}
		}

		struct Code
		{
			unsigned code;
			unsigned size;
			std::uint64_t operand;
		};

		// Ordered by operand size; the first that fits is the shortest.
		Code cheapest(std::uint64_t previous, std::uint64_t value)
		{
			// Unsigned subtraction wraps, so the difference in the wrong direction becomes huge
			// and fails its range test. From 10 to 7, `up` is 2^64 - 3 and `down` is 3, which
			// gives code 3 with operand 3.
			const std::uint64_t up = value - previous;
			const std::uint64_t down = previous - value;
			if (up == 1) {
				return { 1, 0, 0 };
			}
			if (up <= 0xFF) {
				return { 2, 1, up };
			}
			if (down <= 0xFF) {
				return { 3, 1, down };
			}
			if (up <= 0xFFFF) {
				return { 4, 2, up };
			}
			if (down <= 0xFFFF) {
				return { 5, 2, down };
			}
			if (value <= 0xFFFF) {
				return { 6, 2, value };
			}
			if (value <= 0xFFFFFFFF) {
				return { 7, 4, value };
			}
			return { 0, 8, value };
		}

		// Indexed by code and kept in step with the sizes in cheapest; with_type_byte uses it to
		// step over entries.
		constexpr std::array<unsigned, 8> operand_size{ 8, 0, 1, 1, 2, 2, 2, 4 };
	}

	std::vector<std::uint8_t> write_v0(std::span<const AddressEntry> entries)
	{
		std::vector<AddressEntry> sorted(entries.begin(), entries.end());
		// Stable, so entries sharing an ID stay in the order given.
		std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
		std::vector<std::uint8_t> out;
		put(out, static_cast<std::uint64_t>(sorted.size()));
		for (const auto& entry : sorted) {
			put(out, entry.id);
			put(out, entry.offset);
		}
		return out;
	}

	std::vector<std::uint8_t> encode_packed(std::span<const AddressEntry> entries, std::int32_t pointer_size)
	{
		std::vector<std::uint8_t> out;
		std::uint64_t id = 0;
		std::uint64_t offset = 0;
		const auto scale = static_cast<std::uint64_t>(pointer_size);
		for (const auto& entry : entries) {
			const Code id_code = cheapest(id, entry.id);
			Code offset_code = cheapest(offset, entry.offset);
			bool scaled = false;
			// The sign test comes first, so a pointer size of 0 never reaches the modulo.
			if (pointer_size > 0 && entry.offset % scale == 0) {
				// The previous offset is divided too, rounding down. From 0x1000 to 0x1400 with
				// pointer size 8, the plain step 0x400 takes two bytes, but 0x200 to 0x280 is a
				// step of 0x80 and takes one.
				const Code scaled_code = cheapest(offset / scale, entry.offset / scale);
				if (scaled_code.size < offset_code.size) {
					offset_code = scaled_code;
					scaled = true;
				}
			}
			// Bits 0-3 hold the ID code, bits 4-6 the offset code and bit 7 the scaled mark: ID
			// code 1 with scaled offset code 2 gives 0xA1.
			out.push_back(static_cast<std::uint8_t>(id_code.code | (offset_code.code << 4) | (scaled ? 0x80 : 0)));
			put_sized(out, id_code.operand, id_code.size);
			put_sized(out, offset_code.operand, offset_code.size);
			id = entry.id;
			offset = entry.offset;
		}
		return out;
	}

	std::vector<std::uint8_t> write_packed(const PackedHeader& header, std::span<const std::uint8_t> entry_bytes)
	{
		std::vector<std::uint8_t> out;
		put(out, header.format);
		put_version(out, header.version);
		put(out, static_cast<std::uint32_t>(header.name.size()));
		out.insert(out.end(), header.name.begin(), header.name.end());
		put(out, header.pointer_size);
		put(out, header.address_count);
		out.insert(out.end(), entry_bytes.begin(), entry_bytes.end());
		return out;
	}

	std::vector<std::uint8_t> write_v2(std::span<const AddressEntry> entries, FileVersion version, std::int32_t format,
		std::int32_t pointer_size, const std::string& name)
	{
		const PackedHeader header{ .format = format,
			.version = version,
			.name = name,
			.pointer_size = pointer_size,
			.address_count = static_cast<std::int32_t>(entries.size()) };
		return write_packed(header, encode_packed(entries, pointer_size));
	}

	std::vector<std::uint8_t> write_v5_elements(std::span<const std::uint32_t> elements, FileVersion version,
		std::int64_t element_count)
	{
		std::vector<std::uint8_t> out;
		put(out, std::int32_t{ 5 });
		put_version(out, version);
		std::array<char, 64> name{};
		// The array is zeroed first, so the 13 characters are followed by zeros up to 64 bytes.
		std::memcpy(name.data(), "Starfield.exe", 13);
		out.insert(out.end(), name.begin(), name.end());
		put(out, std::int32_t{ 8 });
		put(out, std::int32_t{ 0 });
		put(out, static_cast<std::int32_t>(element_count < 0 ? static_cast<std::int64_t>(elements.size()) : element_count));
		for (const auto element : elements) {
			put(out, element);
		}
		return out;
	}

	std::vector<std::uint8_t> write_v5(std::span<const AddressEntry> entries, FileVersion version)
	{
		std::vector<std::uint32_t> elements;
		for (const auto& entry : entries) {
			if (entry.offset > 0xFFFFFFFF) {
				throw std::invalid_argument("format 5 holds 32-bit offsets only");
			}
			// The table grows to the highest ID plus one, and gaps stay 0: IDs 2 and 5 give six
			// elements. A repeated ID keeps its last offset.
			if (entry.id >= elements.size()) {
				elements.resize(entry.id + 1);
			}
			elements[entry.id] = static_cast<std::uint32_t>(entry.offset);
		}
		return write_v5_elements(elements, version);
	}

	std::size_t packed_entries_start(std::span<const std::uint8_t> file)
	{
		std::uint32_t name_length = 0;
		if (file.size() < 24) {
			throw std::out_of_range("no packed header");
		}
		// The name length follows the 4-byte format and 16-byte version. The result may lie past
		// the end of a cut file, so callers check it.
		std::memcpy(&name_length, file.data() + 20, sizeof(name_length));
		return 32 + std::size_t{ name_length };
	}

	std::vector<std::uint8_t> truncated(std::vector<std::uint8_t> file, std::size_t keep)
	{
		file.resize(std::min(keep, file.size()));
		return file;
	}

	std::vector<std::uint8_t> with_format(std::vector<std::uint8_t> file, std::int32_t format)
	{
		set(file, 0, format);
		return file;
	}

	std::vector<std::uint8_t> with_packed_count(std::vector<std::uint8_t> file, std::int32_t count)
	{
		set(file, packed_entries_start(file) - 4, count);
		return file;
	}

	// 92 is 4 for the format, 16 for the version, 64 for the name and two 4-byte fields.
	std::vector<std::uint8_t> with_v5_count(std::vector<std::uint8_t> file, std::int32_t count)
	{
		set(file, 92, count);
		return file;
	}

	std::vector<std::uint8_t> with_v0_count(std::vector<std::uint8_t> file, std::uint64_t count)
	{
		set(file, 0, count);
		return file;
	}

	std::vector<std::uint8_t> with_type_byte(std::vector<std::uint8_t> file, std::size_t index, std::uint8_t type)
	{
		std::size_t at = packed_entries_start(file);
		for (std::size_t i = 0; i < index; ++i) {
			if (at >= file.size()) {
				throw std::out_of_range("no such entry");
			}
			const std::uint8_t current = file[at];
			if ((current & 0x0F) >= 8) {
				throw std::invalid_argument("entry before the one asked for is already bad");
			}
			// Bit 7 is masked off because scaling doesn't change an operand's size. Type 0xA1 is 1
			// + 0 + 1 = 2 bytes long.
			at += 1 + operand_size[current & 0x0F] + operand_size[(current >> 4) & 0x07];
		}
		if (at >= file.size()) {
			throw std::out_of_range("no such entry");
		}
		file[at] = type;
		return file;
	}
}
