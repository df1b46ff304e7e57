/*
 * Turns the bytes of an Address Library file into a table of IDs and offsets, finds offsets in it,
 * and words the failures. Reader buffers a ChunkSource. read_layout takes the header from it and
 * leaves it on the first entry, where unpack_into or check_entries carries on, so the header has
 * to be read first. Packed entries store changes against the entry before, which is why Unpacker
 * carries its state from one buffer to the next. Failures come back as an Error, in a Result often
 * with a reason in words, and report turns the Error into the user's message.
 */
#include "REL/IDDBFormat.h"

#include <algorithm>
#include <bit>

#include <fmt/format.h>
#include <fmt/xchar.h>

namespace REL::iddb
{
	// The placeholders are filled by position in fill_report, so a change to their number or order
	// here needs the same change in the matching case there.
	std::string_view message_format(Error error) noexcept
	{
		switch (error) {
		case Error::none:
			return {};
		case Error::read_failed:
			return "Failed to open Address Library file!\nPath: {}";
		case Error::invalid_file:
			return "Invalid Address Library file!\nPath: {}";
		case Error::unsupported_format:
			return "Unsupported Address Library format: {}";
		case Error::version_mismatch:
			return "Address Library version mismatch!\nExpected Version: {}\nActual Version: {}";
		case Error::unhandled_type:
			return "Unhandled type while loading Address Library!";
		case Error::not_loaded:
			return "No Address Library has been loaded!";
		case Error::not_found:
			return "Failed to find offset for Address Library ID!\nInvalid ID: {}\nGame Version: {}";
		case Error::no_loader:
			return "Failed to determine Address Library loader!";
		case Error::no_file:
			return "Failed to determine Address Library path!\nLoader: {}";
		case Error::query_failed:
			return "Failed to query Address Library path!\nError: {}\nPath: {}";
		case Error::mapping_failed:
			return "Failed to create Address Library MemoryMap!\nError: {}";
		case Error::file_mapping_failed:
			return "Failed to create Address Library MemoryMap!\nError: {}\nPath: {}";
		case Error::held_open:
			return "Failed to open Address Library file!\nPath: {}\nAnother program holds the file open: close that "
			       "program, then start the game again.";
		}
		// Reached by a value that none of the cases names; it gets empty text, as Error::none
		// does.
		return {};
	}

	namespace
	{
		// Copies character by character, which is right for ASCII alone: a multi-byte UTF-8
		// sequence would become several wrong characters in a wide string.
		template <class Char>
		std::basic_string<Char> text_of(std::string_view ascii)
		{
			return std::basic_string<Char>(ascii.begin(), ascii.end());
		}

		template <class Char>
		std::basic_string<Char> fill_report(Error error, const ReportFields<Char>& fields)
		{
			const auto format = text_of<Char>(message_format(error));
			// The text is chosen at run time, so fmt cannot check it while compiling; arguments
			// too few for the placeholders throw fmt::format_error. The view points into `format`,
			// which therefore has to be a named local that outlives the calls below.
			const auto text = fmt::runtime(std::basic_string_view<Char>(format));
			const auto loader = text_of<Char>(fields.loader);
			switch (error) {
			case Error::read_failed:
			case Error::invalid_file:
			case Error::held_open:
				return fmt::format(text, fields.path);
			case Error::unsupported_format:
				return fmt::format(text, fields.format);
			case Error::version_mismatch:
				// The arguments need the same character type as the format text, so the narrow
				// version strings are converted first.
				return fmt::format(text, text_of<Char>(fields.expected.string()), text_of<Char>(fields.actual.string()));
			case Error::not_found:
				return fmt::format(text, fields.id, text_of<Char>(fields.expected.string()));
			case Error::no_file:
				return fmt::format(text, loader);
			case Error::query_failed:
			case Error::file_mapping_failed:
				return fmt::format(text, fields.system_error, fields.path);
			case Error::mapping_failed:
				return fmt::format(text, fields.system_error);
			// Messages without placeholders need no formatting and are returned as they stand.
			default:
				return format;
			}
		}
	}

	std::string report(Error error, const ReportFields<char>& fields)
	{
		return fill_report(error, fields);
	}

	std::wstring report(Error error, const ReportFields<wchar_t>& fields)
	{
		return fill_report(error, fields);
	}

	// The buffer starts uninitialised, which costs nothing: just the bytes between _begin and
	// _end, put there by fill, are handed out.
	Reader::Reader(ChunkSource& source) :
		_source(source), _buffer(std::make_unique_for_overwrite<std::uint8_t[]>(capacity))
	{}

	// Returns what is buffered without consuming it. That can be more than `wanted`, and is less
	// when the source ends or fails. The next call may move the bytes, so a returned span must not
	// be used after it.
	std::span<const std::uint8_t> Reader::fill(std::size_t wanted)
	{
		// Without this cap the loop below could face a full buffer and ask for 0 bytes, and the 0
		// it got back would be taken for the end of the source.
		wanted = std::min(wanted, capacity);
		if (_end - _begin < wanted && !_at_end && !_failed) {
			// Keep what is left at the front and read behind it.
			if (_begin != 0) {
				// With _begin 60, _end 70 and 17 bytes wanted, the 10 left over move to the front
				// and reading goes on at index 10. The two ranges may overlap, hence memmove.
				std::memmove(_buffer.get(), _buffer.get() + _begin, _end - _begin);
				_end -= _begin;
				_begin = 0;
			}
			while (_end < wanted) {
				// Asks for all the free space, not just the missing bytes, so that many later
				// calls are served from memory. No value means a failure and 0 means the end; once
				// either is noted, the source is not asked again here.
				const auto got = _source.read_some(_buffer.get() + _end, capacity - _end);
				if (!got) {
					_failed = true;
					break;
				}
				if (*got == 0) {
					_at_end = true;
					break;
				}
				_end += *got;
				// Counts bytes delivered by the source, so moving the leftovers to the front does
				// not change it.
				_position_of_end += *got;
			}
		}
		return { _buffer.get() + _begin, _end - _begin };
	}

	// Copies in pieces, since fill gives at most `capacity` bytes a time. On false, the bytes that
	// did arrive are already consumed and `buffer` is partly written. A count of 0 succeeds
	// without touching the source.
	bool Reader::read(void* buffer, std::size_t count)
	{
		auto* out = static_cast<std::uint8_t*>(buffer);
		while (count != 0) {
			const auto bytes = fill(count);
			if (bytes.empty()) {
				return false;
			}
			const std::size_t n = std::min(count, bytes.size());
			std::memcpy(out, bytes.data(), n);
			consume(n);
			out += n;
			count -= n;
		}
		return true;
	}

	namespace
	{
		// Operands are packed without alignment, so they are copied out rather than read through a
		// cast pointer. Size 0 falls to the default and gives 0, as code 1 needs: it has no
		// operand.
		std::uint64_t load(const std::uint8_t* at, std::uint8_t size) noexcept
		{
			switch (size) {
			case 1:
				return at[0];
			case 2:
				{
					std::uint16_t v;
					std::memcpy(&v, at, 2);
					return v;
				}
			case 4:
				{
					std::uint32_t v;
					std::memcpy(&v, at, 4);
					return v;
				}
			case 8:
				{
					std::uint64_t v;
					std::memcpy(&v, at, 8);
					return v;
				}
			default:
				return 0;
			}
		}

		// What a code does to the previous value, as masks, so that applying it takes no
		// branch: (previous & keep) + (operand, negated when `negate`) + step. Codes 0, 6
		// and 7 keep nothing and take the operand; 1 adds one; 2 and 4 add the operand;
		// 3 and 5 subtract it.
		struct Rule
		{
			// Bytes the operand takes in the file; 0 when the code has none.
			std::uint8_t size;
			std::uint64_t mask;     // the operand's bits within a 64-bit load
			std::uint64_t keep;
			std::uint64_t negate;
			std::uint64_t step;
		};

		constexpr std::uint64_t all = ~std::uint64_t{ 0 };
		// The code is the index, so the order of the rows is part of the file format.
		constexpr std::array<Rule, 8> rules{ {
			{ 8, all, 0, 0, 0 },
			{ 0, 0, all, 0, 1 },
			{ 1, 0xFF, all, 0, 0 },
			{ 1, 0xFF, all, all, 0 },
			{ 2, 0xFFFF, all, 0, 0 },
			{ 2, 0xFFFF, all, all, 0 },
			{ 2, 0xFFFF, 0, 0, 0 },
			{ 4, 0xFFFFFFFF, 0, 0, 0 },
		} };

		// Bytes an entry takes, by its type byte: the next entry's place follows from one
		// load. An ID code of 8 or more takes the type byte alone (it is refused).
		constexpr std::array<std::uint8_t, 256> entry_sizes = [] {
			std::array<std::uint8_t, 256> sizes{};
			for (unsigned type = 0; type < 256; ++type) {
				// The mask 0x07 drops the scale bit 0x80, which does not change the size. Type
				// 0xA1 has ID code 1 (no operand) and offset code 2 (one byte): 1 + 0 + 1 = 2
				// bytes. Type 0x00 has two 8-byte operands and takes 17.
				sizes[type] = static_cast<std::uint8_t>(
					(type & 0x0F) >= 8 ? 1 : 1 + rules[type & 0x0F].size + rules[(type >> 4) & 0x07].size);
			}
			return sizes;
		}();

		constexpr std::uint64_t apply(const Rule& rule, std::uint64_t previous, std::uint64_t operand) noexcept
		{
			// XOR with all ones and then subtracting all ones negates in two's complement; with
			// zero both steps do nothing. For code 3, previous 100 and operand 5: 100 + (-5) + 0 =
			// 95. For code 1: 100 + 0 + 1 = 101. The sums wrap modulo 2^64.
			return (previous & rule.keep) + ((operand ^ rule.negate) - rule.negate) + rule.step;
		}

		// The operand at `at`. With `room`, at least 8 bytes lie there, so one 64-bit
		// load and a mask read any operand.
		template <bool room>
		std::uint64_t operand(const std::uint8_t* at, const Rule& rule) noexcept
		{
			// The load may take in bytes of the next operand or entry, which the mask removes: a
			// two-byte operand 34 12 gives 0x1234 whatever follows it. Near the end of the buffer
			// such a load would run past it, so the other branch reads the exact size.
			if constexpr (room) {
				std::uint64_t value;
				std::memcpy(&value, at, sizeof(value));
				return value & rule.mask;
			} else {
				return load(at, rule.size);
			}
		}
	}

	namespace
	{
		// The longest packed entry: a type byte and two 64-bit operands.
		constexpr std::size_t longest_entry = 1 + 8 + 8;

		// Packed entries decoded piece by piece, as the file's bytes arrive, straight
		// into the table; it notes on the way whether the IDs came in order.
		class Unpacker
		{
		public:
			// _shift is worked out from _scale, so _scale has to stay declared before it. A
			// pointer size of 8 gives shift 3; 12, 0 and negative sizes give -1.
			Unpacker(std::int32_t pointer_size, std::span<Entry> out) noexcept :
				_pointer_size(pointer_size), _scale(static_cast<std::uint64_t>(pointer_size)),
				_shift(pointer_size > 0 && std::has_single_bit(_scale) ? std::countr_zero(_scale) : -1), _out(out)
			{}

			// Decodes entries from the front of `bytes`; returns how many bytes they took.
			// An entry that may run past `bytes` waits for the next call, unless `last`
			// says no bytes follow: then it is a short read.
			std::size_t decode(std::span<const std::uint8_t> bytes, bool last) noexcept
			{
				const std::uint8_t* at = bytes.data();
				const std::uint8_t* const end = at + bytes.size();
				// Entries that surely fit need no bounds check of their own.
				while (_next < _out.size() && static_cast<std::size_t>(end - at) >= longest_entry) {
					// A refused entry leaves `at` on its type byte, so the count returned covers
					// the entries decoded before it.
					if (!entry<true>(at)) {
						return static_cast<std::size_t>(at - bytes.data());
					}
				}
				// Fewer than 17 bytes are left here, but shorter entries may still fit, so each is
				// measured by its type byte first.
				while (_next < _out.size()) {
					if (at == end) {
						break;
					}
					const std::uint8_t type = *at;
					// An ID code of 8 or more skips the size test, so that entry() refuses it at
					// once instead of leaving it to wait for bytes.
					if ((type & 0x0F) < 8 && static_cast<std::size_t>(end - at) < entry_sizes[type]) {
						break;
					}
					if (!entry<false>(at)) {
						break;
					}
				}
				// Reached with entries still missing and no bytes to come: a cut-off table. An
				// error already set by entry() is kept, as it says more.
				if (_error == Error::none && _next < _out.size() && last) {
					_error = Error::read_failed;
				}
				return static_cast<std::size_t>(at - bytes.data());
			}

			// True from the start for an empty output span, so a table of no entries needs no
			// bytes.
			[[nodiscard]] bool done() const noexcept { return _error == Error::none && _next == _out.size(); }
			[[nodiscard]] Error error() const noexcept { return _error; }
			// After a failure this is also the zero-based index of the entry that failed.
			[[nodiscard]] std::size_t decoded() const noexcept { return _next; }
			[[nodiscard]] bool ordered() const noexcept { return _ordered; }
			[[nodiscard]] std::uint8_t failed_type() const noexcept { return _failed_type; }

		private:
			// One entry whose bytes are all there; false (with the error set) for one that
			// cannot be decoded, leaving `at` on its type byte. With `room`, at least
			// `longest_entry` bytes follow `at`.
			template <bool room>
			bool entry(const std::uint8_t*& at) noexcept
			{
				const std::uint8_t type = *at;
				const unsigned id_code = type & 0x0F;
				const bool scaled = (type & 0x80) != 0;
				// Has to come before the lookup in `rules`, which has 8 rows.
				if (id_code >= 8) [[unlikely]] {
					return fail(Error::unhandled_type, type);
				}
				// Stops a scaled entry before the division by _scale below, which would divide by
				// zero for a pointer size of 0.
				if (scaled && _pointer_size <= 0) [[unlikely]] {
					return fail(Error::invalid_file, type);
				}
				const Rule& id_rule = rules[id_code];
				const Rule& offset_rule = rules[(type >> 4) & 0x07];
				const std::uint8_t* operands = at + 1;

				// The ID's operand comes first and the offset's right behind it. With `room`, the
				// second load starts at most 9 bytes after `at` and ends by byte 17, inside what
				// the caller promised.
				const std::uint64_t id = apply(id_rule, _id, operand<room>(operands, id_rule));
				operands += id_rule.size;
				std::uint64_t offset = 0;
				if (_shift >= 0) {
					// Shifting by 0 leaves an unscaled offset as it is, without a branch.
					const int shift = scaled ? _shift : 0;
					// For a scaled entry the change counts in pointer sizes. With previous offset
					// 0x1000, pointer size 8 and bytes A1 05: 0x1000 >> 3 is 0x200, plus 5 is
					// 0x205, and << 3 gives 0x1028, while the ID goes up by one.
					offset = apply(offset_rule, _offset >> shift, operand<room>(operands, offset_rule)) << shift;
				} else {
					offset = apply(offset_rule, scaled ? _offset / _scale : _offset, operand<room>(operands, offset_rule));
					offset = scaled ? offset * _scale : offset;
				}

				// Compared before _id takes the new value. Equal IDs count as ordered, since a
				// binary search copes with them.
				_ordered = _ordered && id >= _id;
				_out[_next++] = { id, offset };
				_id = id;
				_offset = offset;
				at += entry_sizes[type];
				return true;
			}

			bool fail(Error error, std::uint8_t type) noexcept
			{
				_error = error;
				_failed_type = type;
				return false;
			}

			std::int32_t _pointer_size;
			std::uint64_t _scale;
			// Pointer sizes are powers of two in practice: shift instead of dividing.
			int _shift;   // log2 of the pointer size, or -1 when it is no power of two
			std::span<Entry> _out;
			std::size_t _next = 0;
			// ID and offset of the entry before, both 0 ahead of the first. They live on between
			// decode calls, so one Unpacker must see a table from its first entry to its last.
			std::uint64_t _id = 0;
			std::uint64_t _offset = 0;
			bool _ordered = true;
			Error _error = Error::none;
			std::uint8_t _failed_type = 0;
		};
	}

	// Decodes a table that is wholly in memory, so running out of bytes is an error at once. Bytes
	// left over after the last entry are not. `consumed` may be null and is written on success
	// alone. Entries stay in file order; sort_entries puts them in ID order.
	Error unpack(std::span<const std::uint8_t> bytes, std::int32_t pointer_size, std::span<Entry> out,
		std::size_t* consumed) noexcept
	{
		Unpacker unpacker(pointer_size, out);
		const std::size_t used = unpacker.decode(bytes, true);
		if (unpacker.error() != Error::none) {
			return unpacker.error();
		}
		if (consumed != nullptr) {
			*consumed = used;
		}
		return Error::none;
	}

	// Entries with equal IDs may change places when a sort is needed.
	void sort_entries(std::span<Entry> entries)
	{
		const auto by_id = [](const Entry& a, const Entry& b) { return a.id < b.id; };
		// Files are usually written in ID order: checking costs one pass, sorting many.
		if (!std::is_sorted(entries.begin(), entries.end(), by_id)) {
			std::sort(entries.begin(), entries.end(), by_id);
		}
	}

	namespace
	{
		std::string promise(std::int64_t promised, std::uint64_t held)
		{
			return fmt::format("the header promises {} entries, the file holds {}", promised, held);
		}

		// Stops the unsigned subtraction from wrapping: a 5-byte file with a table start of 8 has
		// room for 0 bytes, not for nearly 2^64.
		constexpr std::uint64_t room(std::uint64_t file_size, std::uint64_t start) noexcept
		{
			return file_size > start ? file_size - start : 0;
		}

		// A header that did not read: the layout keeps what was learnt before it.
		template <class Header>
		Result<Layout> refused(Result<Layout>& result, const Result<Header>& header)
		{
			result.error = header.error;
			result.reason = header.error == Error::read_failed ? "the file ends inside its header" : header.reason;
			return std::move(result);
		}
	}

	// Checks the promised count against the file's size, so that callers can size a table by it.
	// On an error the layout still holds what was read before it, and callers use its format and
	// version in their reports.
	Result<Layout> read_layout(Reader& reader, std::uint64_t file_size, bool format0, const Version& game)
	{
		Result<Layout> result;
		Layout& layout = result.value;
		if (format0) {
			layout.format = 0;
			// With format0 the file opens with the entry count and carries neither format nor
			// version, so `game` is not compared on this path.
			if (!detail::read_value(reader, layout.count)) {
				result.error = Error::read_failed;
				result.reason = "the file is shorter than its 8-byte entry count";
				return result;
			}
			layout.table_start = sorted_table_start;
			// Dividing the room by the entry size avoids multiplying an untested count, which
			// could overflow.
			if (const std::uint64_t held = room(file_size, sorted_table_start) / sizeof(Entry); layout.count > held) {
				result.error = Error::read_failed;
				result.reason = fmt::format("the header promises {} entries, the file holds {}", layout.count, held);
			}
			return result;
		}

		const auto format = read_format(reader);
		if (!format) {
			result.error = format.error;
			result.reason = "the file is shorter than its 4-byte format field";
			return result;
		}
		// Stored before the test, so that the report of an unsupported format can name it.
		layout.format = format.value;
		if (!is_supported_format(format.value)) {
			result.error = Error::unsupported_format;
			result.reason = "not an Address Library file, or one for another kind of plugin";
			return result;
		}

		std::int64_t promised = 0;
		std::uint64_t held = 0;
		if (format.value == 5) {
			const auto header = read_header_v5(reader);
			if (!header) {
				return refused(result, header);
			}
			layout.version = file_version(header.value.version);
			promised = header.value.element_count;
			layout.table_start = header_v5_size;
			held = room(file_size, header_v5_size) / sizeof(std::uint32_t);
		} else {
			const auto header = read_header_v2(reader);
			if (!header) {
				return refused(result, header);
			}
			layout.version = file_version(header.value.version);
			layout.pointer_size = header.value.pointer_size;
			promised = header.value.address_count;
			// Taken right after the header and before any entry is consumed, so it marks the first
			// entry. IDDB seeks back to it after a check.
			layout.table_start = reader.position();
			// Every entry takes at least its type byte.
			held = room(file_size, layout.table_start);
		}
		// Comes before the count test, so a file for another game version is reported as that even
		// when its count is wrong too.
		if (layout.version != game) {
			result.error = Error::version_mismatch;
			return result;
		}
		// A negative count claims more than any file holds.
		layout.count = static_cast<std::uint64_t>(promised);
		// For packed entries this is a lower bound: 100 entries pass with 100 bytes left, though
		// they may need up to 1700. A shortage beyond that shows up while decoding.
		if (promised < 0 || layout.count > held) {
			result.error = Error::read_failed;
			result.reason = format.value == 5 ?
			                    promise(promised, held) :
			                    fmt::format("the header promises {} entries, the file has only {} bytes after its header",
									promised, held);
		}
		return result;
	}

	// The reader has to stand on the first entry. On failure the table may be partly written.
	Result<std::monostate> unpack_into(Reader& reader, const Layout& layout, std::span<Entry> table)
	{
		Result<std::monostate> result;
		Unpacker unpacker(layout.pointer_size, table.first(std::min<std::size_t>(table.size(), layout.count)));
		while (!unpacker.done() && unpacker.error() == Error::none) {
			// Asking for the longest entry makes each round progress: either 17 bytes arrive,
			// enough to decode or refuse an entry, or the source has ended and decode is told so.
			const auto bytes = reader.fill(longest_entry);
			if (reader.failed()) {
				result.error = Error::read_failed;
				result.reason = "the file could not be read to its end";
				return result;
			}
			// Bytes of an unfinished entry are not consumed, so the next fill offers them again
			// with more behind them.
			reader.consume(unpacker.decode(bytes, reader.at_end()));
		}
		switch (result.error = unpacker.error()) {
		case Error::none:
			break;
		case Error::read_failed:
			result.reason = promise(static_cast<std::int64_t>(layout.count), unpacker.decoded());
			return result;
		case Error::unhandled_type:
			result.reason = fmt::format("entry {} has the type byte 0x{:02X}, whose ID code is not one of 0 to 7",
				unpacker.decoded() + 1, unpacker.failed_type());
			return result;
		default:
			result.reason = fmt::format("entry {} is scaled by a pointer size of {}", unpacker.decoded() + 1,
				layout.pointer_size);
			return result;
		}
		// lookup_sorted searches by halves and needs ascending IDs. Unpacker noted the order as it
		// went, so a table already in order costs no extra pass.
		if (!unpacker.ordered()) {
			std::sort(table.begin(), table.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
		}
		return result;
	}

	// Walks the entries by the same size and error rules as Unpacker but writes no table, so a
	// doubtful count can be tested before memory is set aside. It uses up the reader: decoding
	// afterwards needs a fresh one at the table's start.
	Result<std::monostate> check_entries(Reader& reader, const Layout& layout)
	{
		Result<std::monostate> result;
		std::uint64_t seen = 0;
		while (seen < layout.count) {
			const auto bytes = reader.fill(longest_entry);
			if (reader.failed()) {
				result.error = Error::read_failed;
				result.reason = "the file could not be read to its end";
				return result;
			}
			std::size_t at = 0;
			// An entry's size follows from its type byte alone.
			while (seen < layout.count && at < bytes.size()) {
				const std::uint8_t type = bytes[at];
				if ((type & 0x0F) >= 8) {
					result.error = Error::unhandled_type;
					result.reason = fmt::format(
						"entry {} has the type byte 0x{:02X}, whose ID code is not one of 0 to 7", seen + 1, type);
					return result;
				}
				if ((type & 0x80) != 0 && layout.pointer_size <= 0) {
					result.error = Error::invalid_file;
					result.reason = fmt::format("entry {} is scaled by a pointer size of {}", seen + 1, layout.pointer_size);
					return result;
				}
				if (bytes.size() - at < entry_sizes[type]) {
					break;
				}
				at += entry_sizes[type];
				++seen;
			}
			// No whole entry fits in what is left and nothing more will come. If some entries did
			// fit in this round, the next one gets here with the remainder.
			if (at == 0 && reader.at_end()) {
				result.error = Error::read_failed;
				result.reason = promise(static_cast<std::int64_t>(layout.count), seen);
				return result;
			}
			reader.consume(at);
		}
		return result;
	}

	// `available` has to be in ascending ID order. A claimed count of 0 means not_loaded; a span
	// shorter than the claim is searched as far as it goes.
	Result<std::uint64_t> lookup_sorted(std::span<const Entry> available, std::uint64_t claimed_count,
		std::uint64_t id) noexcept
	{
		if (claimed_count == 0) {
			return { .error = Error::not_loaded };
		}
		const auto table = available.first(static_cast<std::size_t>(std::min<std::uint64_t>(available.size(), claimed_count)));
		// Finds the first entry whose ID is not below the wanted one, so the ID itself is still to
		// be compared; among duplicates the first wins.
		const auto it = std::lower_bound(table.begin(), table.end(), id,
			[](const Entry& entry, std::uint64_t wanted) { return entry.id < wanted; });
		if (it == table.end() || it->id != id) {
			return { .error = Error::not_found };
		}
		return { .value = it->offset };
	}

	Result<std::uint64_t> lookup_direct(std::span<const std::uint32_t> available, std::uint64_t claimed_count,
		std::uint64_t id) noexcept
	{
		if (claimed_count == 0) {
			return { .error = Error::not_loaded };
		}
		// The ID is the index, and 0 marks an ID without an offset. An ID past either bound is
		// treated alike: with 10 claimed, 8 available and ID 9, the answer is not_found.
		const std::uint32_t element = id < claimed_count && id < available.size() ? available[static_cast<std::size_t>(id)] : 0;
		if (element == 0) {
			return { .error = Error::not_found };
		}
		return { .value = element };
	}

	Result<std::uint64_t> Database::offset(std::uint64_t id) const noexcept
	{
		if (format >= 5) {
			return lookup_direct(direct, claimed_count, id);
		}
		return lookup_sorted(sorted, claimed_count, id);
	}

	// Decodes a file held in memory into vectors the Database owns. Format and version are filled
	// in even when the header is refused.
	Result<Database> decode(std::span<const std::uint8_t> file, bool format0, const Version& game)
	{
		ByteReader source(file);
		Reader reader(source);
		auto layout = read_layout(reader, file.size(), format0, game);
		Result<Database> result{ .error = layout.error, .reason = std::move(layout.reason) };
		Database& db = result.value;
		db.format = layout.value.format;
		db.version = layout.value.version;
		if (!result) {
			return result;
		}
		db.claimed_count = layout.value.count;
		// read_layout has held this count against the file's size, which keeps the resizes and
		// copies below in proportion to the file.
		const auto count = static_cast<std::size_t>(db.claimed_count);
		const auto table = file.subspan(static_cast<std::size_t>(layout.value.table_start));
		switch (db.format) {
		case 0:
			db.sorted.resize(count);
			// Entries are stored here just as they sit in memory and are copied as bytes. They are
			// not sorted, so lookups rely on the file's own ID order.
			std::copy_n(table.data(), count * sizeof(Entry), reinterpret_cast<std::uint8_t*>(db.sorted.data()));
			break;
		case 5:
			db.direct.resize(count);
			std::copy_n(table.data(), count * sizeof(std::uint32_t), reinterpret_cast<std::uint8_t*>(db.direct.data()));
			break;
		default:
			{
				db.sorted.resize(count);
				// The reader still stands behind the header, so decoding starts at the first
				// entry.
				auto unpacked = unpack_into(reader, layout.value, db.sorted);
				result.error = unpacked.error;
				result.reason = std::move(unpacked.reason);
			}
			break;
		}
		return result;
	}

	// The match is exact, including case. The result points into `loaders` and is not the caller's
	// to free; null means no match.
	const Loader* loader_of_folder(std::string_view folder) noexcept
	{
		const auto it = std::find_if(loaders.begin(), loaders.end(), [&](const Loader& l) { return l.name == folder; });
		return it == loaders.end() ? nullptr : &*it;
	}

	const Loader* loader_of_folder(std::wstring_view folder) noexcept
	{
		// Compares each narrow character with a wide one by value, which avoids converting the
		// folder name.
		const auto it = std::find_if(loaders.begin(), loaders.end(),
			[&](const Loader& l) { return std::equal(l.name.begin(), l.name.end(), folder.begin(), folder.end()); });
		return it == loaders.end() ? nullptr : &*it;
	}

	const Loader* loader_named(std::string_view name) noexcept
	{
		const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
		const auto it = std::find_if(loaders.begin(), loaders.end(), [&](const Loader& l) {
			// The given name alone is raised to upper case, and in ASCII alone, so a table name
			// with lower-case letters would not match.
			return std::equal(l.name.begin(), l.name.end(), name.begin(), name.end(),
				[&](char a, char b) { return a == upper(b); });
		});
		return it == loaders.end() ? nullptr : &*it;
	}

	// Keeps the order of the loader's prefixes, which matters: IDDB takes the first candidate that
	// exists.
	std::vector<Candidate> candidates(const Loader& loader, const Version& game)
	{
		std::vector<Candidate> found;
		for (const auto prefix : loader.prefixes) {
			// An empty prefix ends the list; prefixes after it are not looked at.
			if (prefix.empty()) {
				break;
			}
			// A prefix "version" and a game string 1-2-3-0 give version-1-2-3-0.bin. The second
			// value marks a format 0 file, which has no format field, so its name and loader have
			// to tell.
			found.push_back({ fmt::format("{}-{}.bin", prefix, game.string('-')),
				loader.code == loader_f4se && prefix == "version" });
		}
		return found;
	}

	// Modules that are to share a table must build the same name. It depends on the game version
	// alone, not on the file or its format, so whoever opens an existing mapping has to check that
	// it fits.
	std::string mapping_name(const Version& game)
	{
		return fmt::format("COMMONLIB_IDDB_OFFSETS_{}", game.string('_'));
	}
}
