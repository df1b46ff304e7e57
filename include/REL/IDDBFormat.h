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
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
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
		no_loader,            // the DLL's folder names no script extender
		no_file,              // no candidate file beside the DLL
		query_failed,         // whether a candidate exists could not be told
		mapping_failed,       // the shared table could not be mapped
		file_mapping_failed,  // the file could not be mapped
		held_open,            // another program holds the file and shares no reading
	};

	// The fatal report's text for an error, with its "{}" fields: the path for
	// read_failed, invalid_file and held_open; the format for unsupported_format; the expected and
	// actual versions for version_mismatch; the ID and game version for not_found; the
	// loader's name for no_file; the system error (and the path) for query_failed,
	// mapping_failed and file_mapping_failed.
	[[nodiscard]] std::string_view message_format(Error error) noexcept;

	// What fills a report's fields; each error takes the ones its text names.
	template <class Char>
	struct ReportFields
	{
		std::basic_string_view<Char> path;
		std::string_view loader;
		std::int32_t format = 0;
		Version expected;
		Version actual;
		std::uint64_t id = 0;
		std::uint32_t system_error = 0;
	};

	// The report's text for `error`, filled in. Reports that carry a path are wide in
	// the plugin, so both character types are offered.
	[[nodiscard]] std::string report(Error error, const ReportFields<char>& fields);
	[[nodiscard]] std::wstring report(Error error, const ReportFields<wchar_t>& fields);

	template <class T>
	struct Result
	{
		T value{};
		Error error = Error::none;
		// Why a file was refused, in words for the person who installed it: "the header
		// promises 500 entries, the file holds 12". Empty when there is nothing to add.
		std::string reason;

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

	// Anything that reads exactly `count` bytes or fails: `Reader` over a file, or
	// `ByteReader` over a buffer.
	template <class Source>
	concept ByteSource = requires(Source& source, void* buffer, std::size_t count) {
		{ source.read(buffer, count) } -> std::convertible_to<bool>;
	};

	// Where a file's bytes come from, in pieces: the plugin's file stream, or memory.
	class ChunkSource
	{
	public:
		virtual ~ChunkSource() = default;
		// Up to `count` bytes into `buffer`: how many arrived, 0 at the end of the file,
		// no value when the file could not be read.
		[[nodiscard]] virtual std::optional<std::size_t> read_some(void* buffer, std::size_t count) = 0;
	};

	class ByteReader final : public ChunkSource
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

		std::optional<std::size_t> read_some(void* buffer, std::size_t count) noexcept override
		{
			const std::size_t n = std::min(count, _bytes.size() - _position);
			if (n != 0) {
				std::memcpy(buffer, _bytes.data() + _position, n);
			}
			_position += n;
			return n;
		}

		[[nodiscard]] std::size_t position() const noexcept { return _position; }
		[[nodiscard]] std::span<const std::uint8_t> rest() const noexcept { return _bytes.subspan(_position); }
		void skip(std::size_t count) noexcept { _position += std::min(count, _bytes.size() - _position); }

	private:
		std::span<const std::uint8_t> _bytes;
		std::size_t _position = 0;
	};

	// Reads a file from front to back through one buffer of `capacity` bytes that is
	// reused throughout and never zero-filled: exact reads for the header, and runs of
	// buffered bytes for the entries.
	class Reader
	{
	public:
		static constexpr std::size_t capacity = 64 * 1024;

		explicit Reader(ChunkSource& source);
		Reader(const Reader&) = delete;
		Reader& operator=(const Reader&) = delete;

		// Exactly `count` bytes, or false (the file ended or could not be read).
		[[nodiscard]] bool read(void* buffer, std::size_t count);
		// The bytes buffered, refilled first when fewer than `wanted` (at most
		// `capacity`) are. Fewer than `wanted` only at the end of the file or after a
		// failed read.
		[[nodiscard]] std::span<const std::uint8_t> fill(std::size_t wanted);
		void consume(std::size_t count) noexcept { _begin += count; }

		// Bytes handed out so far: the file offset of the next byte.
		[[nodiscard]] std::uint64_t position() const noexcept { return _position_of_end - (_end - _begin); }
		[[nodiscard]] bool at_end() const noexcept { return _at_end; }
		[[nodiscard]] bool failed() const noexcept { return _failed; }

	private:
		ChunkSource& _source;
		std::unique_ptr<std::uint8_t[]> _buffer;
		std::size_t _begin = 0;
		std::size_t _end = 0;
		std::uint64_t _position_of_end = 0;
		bool _at_end = false;
		bool _failed = false;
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
			result.reason = "the header's name is " + std::to_string(name_length) + " bytes long, more than 63";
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
			result.reason = "the header promises " + std::to_string(header.address_count) + " entries";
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

	// What a file's header says, checked against the file: where its table starts and
	// how many entries it holds. For every accepted file the whole claimed table lies
	// within the file (each packed entry takes at least its type byte).
	struct Layout
	{
		std::int32_t format = unchosen_format;
		Version version;                // none for format 0
		std::uint64_t count = 0;        // entries (formats 0, 1, 2) or elements (5)
		std::int32_t pointer_size = 0;  // packed files
		std::uint64_t table_start = 0;  // file offset of the first entry or element
	};

	// Reads the header of a file of `file_size` bytes from the start: `format0` for a
	// file whose name says it is format 0, else by its format field. Refused, in file
	// order: a header that does not read (read_failed, or invalid_file for one that
	// makes no sense), a format other than 1, 2 and 5 (the layout then holds it), a
	// version other than `game`'s (the layout holds the file's), and a count the rest
	// of the file cannot hold (read_failed).
	[[nodiscard]] Result<Layout> read_layout(Reader& reader, std::uint64_t file_size, bool format0, const Version& game);

	// Decodes a packed file's entries, from right after its header, into `table`
	// (`layout.count` entries), then puts them in ID order. Refusals as for `unpack`.
	[[nodiscard]] Result<std::monostate> unpack_into(Reader& reader, const Layout& layout, std::span<Entry> table);

	// Walks a packed file's entries from right after its header without keeping them:
	// whether the file holds the `layout.count` entries its header promises. Memory stays
	// one buffer, whatever the count. Refusals as for `unpack`, with the reason.
	[[nodiscard]] Result<std::monostate> check_entries(Reader& reader, const Layout& layout);

	// A count of packed entries beyond which a table is checked against its file before
	// memory is set aside for it: no Address Library comes near it (a game has a few
	// million IDs), and a header that promises more is most likely damaged.
	inline constexpr std::uint64_t implausible_entries = std::uint64_t{ 1 } << 24;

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

	// Decodes a file the way the plugin's database reads it, through `read_layout` and
	// `unpack_into`: `format0` for a file whose name says it is format 0, else by its
	// format field; the version must be `game`'s (format-0 files carry none). A
	// format-0 file is not sorted here (the plugin reads it as it lies).
	[[nodiscard]] Result<Database> decode(std::span<const std::uint8_t> file, bool format0, const Version& game);

	// Which script extender loaded the plugin, told by the folder two levels above its
	// DLL (Data\SFSE\Plugins\plugin.dll), and the file names each one looks for.
	struct Loader
	{
		std::int32_t code;
		std::string_view name;
		std::array<std::string_view, 2> prefixes;   // in the order tried; empty ends the list
	};

	inline constexpr std::int32_t loader_none = 0;
	inline constexpr std::int32_t loader_skse = 1;
	inline constexpr std::int32_t loader_f4se = 2;
	inline constexpr std::int32_t loader_sfse = 3;

	inline constexpr std::array<Loader, 3> loaders{ {
		{ loader_skse, "SKSE", { "versionlib", "version" } },
		{ loader_f4se, "F4SE", { "version", "" } },
		{ loader_sfse, "SFSE", { "versionlib", "" } },
	} };

	// The loader whose name is `folder` exactly (case matters), or none.
	[[nodiscard]] const Loader* loader_of_folder(std::wstring_view folder) noexcept;
	[[nodiscard]] const Loader* loader_of_folder(std::string_view folder) noexcept;
	// The loader named `name` in any case (for people typing it), or none.
	[[nodiscard]] const Loader* loader_named(std::string_view name) noexcept;

	// A file the loader looks for beside the DLL, in the order tried.
	struct Candidate
	{
		std::string name;   // versionlib-1-15-216-0.bin
		bool format0;       // read as format 0: F4SE's "version" prefix
	};
	[[nodiscard]] std::vector<Candidate> candidates(const Loader& loader, const Version& game);

	// The name of the shared table for a game version: COMMONLIB_IDDB_OFFSETS_1_15_216_0.
	[[nodiscard]] std::string mapping_name(const Version& game);
}
