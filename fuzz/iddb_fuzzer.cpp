// The Address Library readers on any bytes. Input: one selector byte (bit 0: read the
// rest as a format-0 file, as its name would say; else by its format field; bits 1 to 7
// choose how the plugin's file stream cuts the file into reads), then the file.
// Whatever the bytes, the readers must not crash, hang or read past the input; every
// refusal must be one of the plugin's errors; a file that is accepted must answer for
// every ID it holds with that ID's offset, and survive being written out again by the
// test writer and read back unchanged.
//
// The plugin reads its file in pieces, as a stream, into its table; the checker decodes
// a buffer. Both must agree: the same table for an accepted file, the same report (and
// reason) for a refused one.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <iterator>
#include <vector>

#include "AddressLibraryWriter.h"
#include "REL/IDDBFormat.h"

namespace
{
	namespace iddb = REL::iddb;

	const REL::Version game(1, 15, 216, 0);

	void require(bool condition)
	{
		if (!condition) {
			std::abort();
		}
	}

	bool known(iddb::Error error)
	{
		switch (error) {
		case iddb::Error::read_failed:
		case iddb::Error::invalid_file:
		case iddb::Error::unsupported_format:
		case iddb::Error::version_mismatch:
		case iddb::Error::unhandled_type:
			return true;
		default:   // not_loaded and not_found come from lookups only
			return false;
		}
	}

	void check_sorted(const iddb::Database& db)
	{
		for (const auto& entry : db.sorted) {
			const auto found = db.offset(entry.id);
			require(static_cast<bool>(found));
			// With duplicates any of the ID's offsets will do: the first in the table.
			bool among = false;
			for (const auto& other : db.sorted) {
				among = among || (other.id == entry.id && other.offset == found.value);
				if (among) {
					break;
				}
			}
			require(among);
		}
	}

	void check_direct(const iddb::Database& db)
	{
		for (std::size_t id = 0; id < db.direct.size(); ++id) {
			const auto found = db.offset(id);
			if (db.direct[id] == 0) {
				require(found.error == iddb::Error::not_found);
			} else {
				require(found && found.value == db.direct[id]);
			}
		}
		if (db.claimed_count == 0) {
			require(db.offset(0).error == iddb::Error::not_loaded);
		}
		require(!db.offset(db.direct.size()));
	}

	// The plugin's file stream, with reads of uneven sizes so that entries fall across
	// every kind of boundary.
	class Stream final : public iddb::ChunkSource
	{
	public:
		Stream(std::span<const std::uint8_t> file, unsigned pattern) : _file(file), _pattern(pattern) {}

		std::optional<std::size_t> read_some(void* buffer, std::size_t count) override
		{
			static constexpr std::size_t sizes[] = { 1, 2, 3, 5, 7, 16, 17, 18, 31, 4096, 65536 };
			const std::size_t piece = sizes[(_pattern + _reads++) % std::size(sizes)];
			const std::size_t n = std::min({ count, piece, _file.size() - _position });
			std::memcpy(buffer, _file.data() + _position, n);
			_position += n;
			return n;
		}

	private:
		std::span<const std::uint8_t> _file;
		unsigned _pattern;
		std::size_t _position = 0;
		std::size_t _reads = 0;
	};

	// The plugin's own steps: the header through the stream, checked against the file's
	// size; then the entries decoded from the same stream into the table (formats 1
	// and 2), or the table read where it lies in the file (formats 0 and 5).
	void check_plugin_path(std::span<const std::uint8_t> file, bool format0, unsigned pattern,
		const iddb::Result<iddb::Database>& decoded)
	{
		Stream stream(file, pattern);
		iddb::Reader reader(stream);
		const auto layout = iddb::read_layout(reader, file.size(), format0, game);
		require(layout.value.format == decoded.value.format);
		if (!layout) {
			require(layout.error == decoded.error && layout.reason == decoded.reason);
			return;
		}
		require(layout.value.count == decoded.value.claimed_count);
		require(layout.value.table_start <= file.size());
		if (layout.value.format == 0 || layout.value.format == 5) {
			require(static_cast<bool>(decoded));
			const std::size_t element = layout.value.format == 0 ? sizeof(iddb::Entry) : sizeof(std::uint32_t);
			require(layout.value.count <= (file.size() - layout.value.table_start) / element);
			const auto table = file.subspan(static_cast<std::size_t>(layout.value.table_start),
				static_cast<std::size_t>(layout.value.count) * element);
			if (!table.empty()) {
				const void* held = layout.value.format == 0 ? static_cast<const void*>(decoded.value.sorted.data()) :
				                                              static_cast<const void*>(decoded.value.direct.data());
				require(std::memcmp(table.data(), held, table.size()) == 0);
			}
			return;
		}
		require(layout.value.count <= file.size());
		std::vector<iddb::Entry> table(static_cast<std::size_t>(layout.value.count));
		const auto unpacked = iddb::unpack_into(reader, layout.value, table);
		require(unpacked.error == decoded.error && unpacked.reason == decoded.reason);
		if (unpacked) {
			require(table == decoded.value.sorted);
		}
	}

	// What the plugin decoded, written again by the writer, decodes to the same table.
	void check_round_trip(const iddb::Database& db)
	{
		std::vector<vh::test::AddressEntry> entries;
		for (const auto& entry : db.sorted) {
			entries.push_back({ entry.id, entry.offset });
		}
		const auto again = iddb::decode(vh::test::write_v2(entries), false, game);
		require(static_cast<bool>(again));
		require(again.value.sorted == db.sorted);
	}
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
	if (size == 0) {
		return 0;
	}
	const bool format0 = (data[0] & 1) != 0;
	const std::span<const std::uint8_t> file(data + 1, size - 1);

	const auto decoded = iddb::decode(file, format0, game);
	check_plugin_path(file, format0, data[0] >> 1, decoded);
	if (!decoded) {
		require(known(decoded.error));
		return 0;
	}
	const auto& db = decoded.value;
	if (db.format >= 5) {
		require(db.direct.size() <= file.size() / 4);
		check_direct(db);
		return 0;
	}
	require(db.sorted.size() <= file.size());
	if (db.format == 0) {
		require(db.sorted.size() * 16 <= file.size());
		return 0;   // read as it lies: not necessarily in order
	}
	for (std::size_t i = 1; i < db.sorted.size(); ++i) {
		require(db.sorted[i - 1].id <= db.sorted[i].id);
	}
	check_sorted(db);
	check_round_trip(db);
	return 0;
}
