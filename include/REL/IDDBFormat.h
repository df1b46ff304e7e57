#pragma once
// The Address Library file formats, decoded from bytes. Platform-free: the plugin's
// database (REL/IDDB.h) reads its file through these functions, and so do the checker
// tool, the benchmarks and the fuzzer.
//
// Nothing here prints, throws or reads past the bytes it is given; every way a file
// can be refused is an `Error`, and each `Error` stands for one of the plugin's fatal
// reports (see `message_format`).
//
// Formats, all little-endian:
//   0     u64 count, then {u64 id, u64 offset} entries ascending by ID.
//   1, 2  i32 format, i32[4] version, u32 name length, name, i32 pointer size,
//         i32 address count, then that many packed entries (`unpack`).
//   5     i32 format, i32[4] version, char[64] name, i32, i32, i32 element count,
//         then u32 offsets indexed by ID (0: the ID has none).

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "REL/Version.h"

namespace REL::iddb
{
	struct Entry
	{
		std::uint64_t id;
		std::uint64_t offset;

		friend constexpr bool operator==(const Entry&, const Entry&) noexcept = default;
	};
	static_assert(sizeof(Entry) == 16);

	enum class Error
	{
		none,
		read_failed,          // the file ended early or could not be read
		invalid_file,         // a header or entry no reader can make sense of
		unsupported_format,   // a format field other than 1, 2 or 5
		version_mismatch,     // the file is for another game version
		unhandled_type,       // a packed entry whose ID code is 8 to 15
		not_loaded,           // the table in use is empty
		not_found,            // the ID has no offset
	};

	// The fatal report's text for an error, with its "{}" fields: the path for
	// read_failed and invalid_file; the format for unsupported_format; the expected and
	// actual versions for version_mismatch; the ID and game version for not_found.
	[[nodiscard]] std::string_view message_format(Error error) noexcept;

	template <class T>
	struct Result
	{
		T value{};
		Error error = Error::none;

		[[nodiscard]] explicit operator bool() const noexcept { return error == Error::none; }
	};

	inline constexpr std::int32_t unchosen_format = 0x7FFFFFFF;
	inline constexpr std::uint32_t max_name_length = 63;
	inline constexpr std::size_t header_v5_size = 96;
	inline constexpr std::size_t sorted_table_start = 8;

	struct HEADER_V2
	{
		std::array<char, max_name_length + 1> name{};
		std::array<std::int32_t, 4> version{};
		std::int32_t pointer_size = 0;
		std::int32_t address_count = 0;
	};

	struct HEADER_V5
	{
		std::array<std::int32_t, 4> version{};
		std::array<char, 64> name{};
		std::int32_t unknown1 = 0;
		std::int32_t unknown2 = 0;
		std::int32_t element_count = 0;
	};

	// Anything that reads exactly `count` bytes or fails: the plugin's file stream, or
	// `ByteReader` over a buffer.
	template <class Source>
	concept ByteSource = requires(Source& source, void* buffer, std::size_t count) {
		{ source.read(buffer, count) } -> std::convertible_to<bool>;
	};

	class ByteReader
	{
	public:
		explicit ByteReader(std::span<const std::uint8_t> bytes) noexcept : _bytes(bytes) {}

		bool read(void* buffer, std::size_t count) noexcept
		{
			if (count > _bytes.size() - _position) {
				return false;
			}
			std::memcpy(buffer, _bytes.data() + _position, count);
			_position += count;
			return true;
		}

		[[nodiscard]] std::size_t position() const noexcept { return _position; }
		[[nodiscard]] std::span<const std::uint8_t> rest() const noexcept { return _bytes.subspan(_position); }
		void skip(std::size_t count) noexcept { _position += std::min(count, _bytes.size() - _position); }

	private:
		std::span<const std::uint8_t> _bytes;
		std::size_t _position = 0;
	};

	namespace detail
	{
		template <class T, ByteSource Source>
		bool read_value(Source& source, T& value)
		{
			return static_cast<bool>(source.read(&value, sizeof(value)));
		}
	}

	// The signed 32-bit format field at the start of a file with one.
	template <ByteSource Source>
	[[nodiscard]] Result<std::int32_t> read_format(Source& source)
	{
		Result<std::int32_t> result;
		if (!detail::read_value(source, result.value)) {
			result.error = Error::read_failed;
		}
		return result;
	}

	[[nodiscard]] constexpr bool is_supported_format(std::int32_t format) noexcept
	{
		return format == 1 || format == 2 || format == 5;
	}

	// The packed header after its format field, in file order. A name longer than 63
	// bytes and a negative address count make the file invalid.
	template <ByteSource Source>
	[[nodiscard]] Result<HEADER_V2> read_header_v2(Source& source)
	{
		Result<HEADER_V2> result;
		auto& header = result.value;
		std::uint32_t name_length = 0;
		if (!detail::read_value(source, header.version) || !detail::read_value(source, name_length)) {
			result.error = Error::read_failed;
			return result;
		}
		if (name_length > max_name_length) {
			result.error = Error::invalid_file;
			return result;
		}
		for (std::uint32_t i = 0; i < name_length; ++i) {
			if (!detail::read_value(source, header.name[i])) {
				result.error = Error::read_failed;
				return result;
			}
		}
		header.name[name_length] = '\0';
		if (!detail::read_value(source, header.pointer_size) || !detail::read_value(source, header.address_count)) {
			result.error = Error::read_failed;
			return result;
		}
		if (header.address_count < 0) {
			result.error = Error::invalid_file;
		}
		return result;
	}

	// The direct header after its format field, up to byte 96.
	template <ByteSource Source>
	[[nodiscard]] Result<HEADER_V5> read_header_v5(Source& source)
	{
		Result<HEADER_V5> result;
		auto& header = result.value;
		if (!detail::read_value(source, header.version) || !detail::read_value(source, header.name) ||
			!detail::read_value(source, header.unknown1) || !detail::read_value(source, header.unknown2) ||
			!detail::read_value(source, header.element_count)) {
			result.error = Error::read_failed;
			return result;
		}
		// A negative count is taken sign-extended, as a count beyond the file: lookups stay
		// within the elements the file really holds.
		return result;
	}

	// A file's version as the game's: the low 16 bits of each part.
	[[nodiscard]] constexpr Version file_version(const std::array<std::int32_t, 4>& parts) noexcept
	{
		return Version(static_cast<std::uint16_t>(parts[0]), static_cast<std::uint16_t>(parts[1]),
			static_cast<std::uint16_t>(parts[2]), static_cast<std::uint16_t>(parts[3]));
	}

	// Decodes `out.size()` packed entries from the start of `bytes`, in file order (not
	// sorted), with `pointer_size` scaling the entries whose type byte has bit 7 set.
	// read_failed when `bytes` ends inside an entry, unhandled_type for an ID code of 8
	// or more, invalid_file for a scaled entry with a pointer size of 0 or below. On
	// success `consumed` (when given) is the number of bytes the entries took.
	[[nodiscard]] Error unpack(std::span<const std::uint8_t> bytes, std::int32_t pointer_size, std::span<Entry> out,
		std::size_t* consumed = nullptr) noexcept;

	// Ascending by ID (unsigned); entries already in order are left as they are.
	void sort_entries(std::span<Entry> entries);

	// The offset of `id` in a sorted table whose header claims `claimed_count` entries,
	// of which `available` are really there: not_loaded when the claim is 0, not_found
	// when no entry (within `available`) has the ID. With duplicates, the first in order.
	[[nodiscard]] Result<std::uint64_t> lookup_sorted(std::span<const Entry> available, std::uint64_t claimed_count,
		std::uint64_t id) noexcept;

	// The same for a direct table: element `id`, where 0 (or an ID at or beyond the
	// claimed count or the elements really there) means not_found.
	[[nodiscard]] Result<std::uint64_t> lookup_direct(std::span<const std::uint32_t> available,
		std::uint64_t claimed_count, std::uint64_t id) noexcept;

	// The number of `element_size` elements from `start` that fit in a view of
	// `view_size` bytes, capped at `claimed`.
	[[nodiscard]] constexpr std::uint64_t elements_within(std::uint64_t view_size, std::uint64_t start,
		std::uint64_t element_size, std::uint64_t claimed) noexcept
	{
		const std::uint64_t room = view_size > start ? (view_size - start) / element_size : 0;
		return room < claimed ? room : claimed;
	}

	// A whole file decoded into memory, for tools and fuzzers: the table the plugin
	// would look IDs up in, and the count its header claims.
	struct Database
	{
		std::int32_t format = unchosen_format;
		Version version;
		std::uint64_t claimed_count = 0;
		std::vector<Entry> sorted;            // formats 0, 1, 2
		std::vector<std::uint32_t> direct;    // format 5

		[[nodiscard]] Result<std::uint64_t> offset(std::uint64_t id) const noexcept;
	};

	// Decodes a file the way the plugin's database reads it: `format0` for a file whose
	// name says it is format 0, else by its format field; the version must be `game`'s
	// (format-0 files carry none). A format-0 file is not sorted here (the plugin reads
	// it as it lies); one too short for its count field is invalid, and entries its
	// count claims beyond the end of the file are not there.
	[[nodiscard]] Result<Database> decode(std::span<const std::uint8_t> file, bool format0, const Version& game);
}
