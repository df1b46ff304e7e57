// The Address Library readers on any bytes. Input: one selector byte (bit 0: read the
// rest as a format-0 file, as its name would say; else by its format field), then the
// file. Whatever the bytes, the readers must not crash, hang or read past the input;
// every refusal must be one of the plugin's errors; and a file that is accepted must
// answer for every ID it holds with that ID's offset, and survive being written out
// again by the test writer and read back unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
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
