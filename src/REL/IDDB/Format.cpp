#include "REL/IDDBFormat.h"

#include <algorithm>

namespace REL::iddb
{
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
		}
		return {};
	}

	namespace
	{
		// Operand bytes per code: 0 reads a u64, 1 none, 2/3 a u8, 4/5/6 a u16, 7 a u32.
		constexpr std::array<std::uint8_t, 8> operand_size{ 8, 0, 1, 1, 2, 2, 2, 4 };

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

		// The value after `previous` under `code`, with its operand already loaded.
		constexpr std::uint64_t apply(unsigned code, std::uint64_t previous, std::uint64_t operand) noexcept
		{
			switch (code) {
			case 1:
				return previous + 1;
			case 2:
			case 4:
				return previous + operand;
			case 3:
			case 5:
				return previous - operand;
			default:   // 0, 6, 7: the operand itself
				return operand;
			}
		}
	}

	Error unpack(std::span<const std::uint8_t> bytes, std::int32_t pointer_size, std::span<Entry> out,
		std::size_t* consumed) noexcept
	{
		const std::uint8_t* at = bytes.data();
		const std::uint8_t* const end = at + bytes.size();
		const auto scale = static_cast<std::uint64_t>(pointer_size);
		std::uint64_t id = 0;
		std::uint64_t offset = 0;

		for (Entry& entry : out) {
			if (at == end) {
				return Error::read_failed;
			}
			const std::uint8_t type = *at++;
			const unsigned id_code = type & 0x0F;
			const unsigned offset_code = (type >> 4) & 0x07;
			const bool scaled = (type & 0x80) != 0;
			if (id_code >= 8) {
				return Error::unhandled_type;
			}
			const std::uint8_t id_size = operand_size[id_code];
			const std::uint8_t offset_size = operand_size[offset_code];
			if (static_cast<std::size_t>(end - at) < std::size_t{ id_size } + offset_size) {
				return Error::read_failed;
			}
			if (scaled && pointer_size <= 0) {
				return Error::invalid_file;
			}

			id = apply(id_code, id, load(at, id_size));
			at += id_size;

			if (scaled) {
				offset /= scale;
			}
			offset = apply(offset_code, offset, load(at, offset_size));
			at += offset_size;
			if (scaled) {
				offset *= scale;
			}

			entry = { id, offset };
		}
		if (consumed != nullptr) {
			*consumed = static_cast<std::size_t>(at - bytes.data());
		}
		return Error::none;
	}

	void sort_entries(std::span<Entry> entries)
	{
		const auto by_id = [](const Entry& a, const Entry& b) { return a.id < b.id; };
		// Files are usually written in ID order: checking costs one pass, sorting many.
		if (!std::is_sorted(entries.begin(), entries.end(), by_id)) {
			std::sort(entries.begin(), entries.end(), by_id);
		}
	}

	Result<std::uint64_t> lookup_sorted(std::span<const Entry> available, std::uint64_t claimed_count,
		std::uint64_t id) noexcept
	{
		if (claimed_count == 0) {
			return { .error = Error::not_loaded };
		}
		const auto table = available.first(static_cast<std::size_t>(std::min<std::uint64_t>(available.size(), claimed_count)));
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

	namespace
	{
		// A header that read, of a file for this game version; the file's version is kept.
		template <class Header>
		Error check_header(const Result<Header>& header, const Version& game, Database& db)
		{
			if (!header) {
				return header.error;
			}
			db.version = file_version(header.value.version);
			return db.version == game ? Error::none : Error::version_mismatch;
		}

		Result<Database> decode_v0(std::span<const std::uint8_t> file)
		{
			Result<Database> result;
			auto& db = result.value;
			db.format = 0;
			ByteReader reader(file);
			if (!detail::read_value(reader, db.claimed_count)) {
				result.error = Error::invalid_file;
				return result;
			}
			const auto rest = reader.rest();
			db.sorted.resize(static_cast<std::size_t>(elements_within(rest.size(), 0, sizeof(Entry), db.claimed_count)));
			if (!db.sorted.empty()) {
				std::memcpy(db.sorted.data(), rest.data(), db.sorted.size() * sizeof(Entry));
			}
			return result;
		}

		Result<Database> decode_v2(ByteReader& reader, const Version& game, Database db)
		{
			Result<Database> result;
			const auto header = read_header_v2(reader);
			if (result.error = check_header(header, game, db); result.error != Error::none) {
				return result;
			}
			const auto count = static_cast<std::size_t>(header.value.address_count);
			// Every entry takes at least its type byte: a count beyond the bytes left can
			// only end in a short read, so say so before making room for it.
			if (count > reader.rest().size()) {
				result.error = Error::read_failed;
				return result;
			}
			db.claimed_count = count;
			db.sorted.resize(count);
			if (const Error error = unpack(reader.rest(), header.value.pointer_size, db.sorted); error != Error::none) {
				result.error = error;
				return result;
			}
			sort_entries(db.sorted);
			result.value = std::move(db);
			return result;
		}

		Result<Database> decode_v5(ByteReader& reader, const Version& game, Database db)
		{
			Result<Database> result;
			const auto header = read_header_v5(reader);
			if (result.error = check_header(header, game, db); result.error != Error::none) {
				return result;
			}
			db.claimed_count = static_cast<std::uint64_t>(header.value.element_count);
			const auto rest = reader.rest();
			db.direct.resize(static_cast<std::size_t>(
				elements_within(rest.size(), 0, sizeof(std::uint32_t), db.claimed_count)));
			if (!db.direct.empty()) {
				std::memcpy(db.direct.data(), rest.data(), db.direct.size() * sizeof(std::uint32_t));
			}
			result.value = std::move(db);
			return result;
		}
	}

	Result<Database> decode(std::span<const std::uint8_t> file, bool format0, const Version& game)
	{
		if (format0) {
			return decode_v0(file);
		}
		ByteReader reader(file);
		const auto format = read_format(reader);
		if (!format) {
			return { .error = format.error };
		}
		Database db;
		db.format = format.value;
		if (!is_supported_format(format.value)) {
			return { .value = std::move(db), .error = Error::unsupported_format };
		}
		return format.value == 5 ? decode_v5(reader, game, std::move(db)) : decode_v2(reader, game, std::move(db));
	}
}
