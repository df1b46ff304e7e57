#include "SettingsRewrite.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "SettingsText.h"

namespace SettingsRewrite
{
	namespace
	{
		constexpr std::string_view magic = "Varnhollow settings rewrite\n";
		constexpr std::string_view utf8_bom = "\xEF\xBB\xBF";

		struct Part
		{
			std::uint64_t size = 0;
			std::uint64_t fingerprint = 0;
		};

		// One line "<name> <size> <fingerprint>\n" from the front of `text`, which then
		// starts after it.
		std::optional<Part> read_part(std::string_view& text, std::string_view name)
		{
			const auto end = text.find('\n');
			if (end == std::string_view::npos) {
				return std::nullopt;
			}
			auto line = text.substr(0, end);
			text.remove_prefix(end + 1);
			if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ' ') {
				return std::nullopt;
			}
			line.remove_prefix(name.size() + 1);
			const auto space = line.find(' ');
			// At most 12 decimal digits and exactly 16 hex digits fit in 64 bits, so neither
			// number can overflow. The checks below look only at where from_chars stopped, which
			// would not show an overflow.
			if (space == std::string_view::npos || space == 0 || space > 12 || line.size() - space - 1 != 16) {
				return std::nullopt;
			}
			Part part;
			const auto size_text = line.substr(0, space);
			const auto print_text = line.substr(space + 1);
			if (std::from_chars(size_text.data(), size_text.data() + size_text.size(), part.size).ptr !=
					size_text.data() + size_text.size() ||
				std::from_chars(print_text.data(), print_text.data() + print_text.size(), part.fingerprint, 16).ptr !=
					print_text.data() + print_text.size()) {
				return std::nullopt;
			}
			return part;
		}

		std::string_view without_bom(std::string_view text)
		{
			while (text.starts_with(utf8_bom)) {
				text.remove_prefix(utf8_bom.size());
			}
			return text;
		}
	}

	std::uint64_t fingerprint(std::string_view bytes)
	{
		std::uint64_t hash = 0xCBF29CE484222325ull;
		for (const char c : bytes) {
			// Goes through unsigned char, since a negative char would be sign-extended and flip
			// the upper 56 bits of the hash as well.
			hash ^= static_cast<unsigned char>(c);
			hash *= 0x100000001B3ull;
		}
		return hash;
	}

	std::string record(std::string_view from, std::string_view to)
	{
		std::string out(magic);
		out += fmt::format("from {} {:016x}\nto {} {:016x}\n\n", from.size(), fingerprint(from), to.size(), fingerprint(to));
		out.append(from);
		out.append(to);
		return out;
	}

	std::variant<Record, Fault> read_record(std::string_view bytes)
	{
		if (bytes.empty()) {
			return Fault::empty;
		}
		static_assert(written_mark.size() == magic.size());
		const bool written = bytes.starts_with(written_mark);
		if (!bytes.starts_with(magic) && !written) {
			return Fault::damaged;
		}
		auto rest = bytes.substr(magic.size());
		const auto from = read_part(rest, "from");
		const auto to = from ? read_part(rest, "to") : std::nullopt;
		if (!to || !rest.starts_with('\n')) {
			return Fault::damaged;
		}
		rest.remove_prefix(1);
		if (from->size > rest.size() || to->size != rest.size() - from->size) {
			return Fault::damaged;
		}
		const Record record{ rest.substr(0, from->size), rest.substr(from->size), written };
		if (fingerprint(record.from) != from->fingerprint || fingerprint(record.to) != to->fingerprint) {
			return Fault::damaged;
		}
		if (!SettingsText::keeps_every_line(without_bom(record.from), without_bom(record.to))) {
			return Fault::lines_lost;
		}
		return record;
	}

	Standing judge(const Record& record, std::string_view file)
	{
		if (file == record.from && !record.written) {
			return Standing::from;
		}
		if (file == record.to) {
			return Standing::to;
		}
		if (record.written) {
			// The new bytes were in place: whatever stands there now was written since.
			return Standing::changed;
		}
		// The write goes over the file from its start, and a failed one puts the old bytes
		// back the same way; cut short anywhere, each byte is one or the other, and the
		// file is no shorter than the shorter text and no longer than the longer.
		const auto& from = record.from;
		const auto& to = record.to;
		if (file.size() < std::min(from.size(), to.size()) || file.size() > std::max(from.size(), to.size())) {
			return Standing::changed;
		}
		for (std::size_t i = 0; i < file.size(); ++i) {
			const bool was = i < from.size() && file[i] == from[i];
			const bool becomes = i < to.size() && file[i] == to[i];
			if (!was && !becomes) {
				return Standing::changed;
			}
		}
		return Standing::between;
	}
}
