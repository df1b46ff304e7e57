#include "SettingsText.h"

#include <algorithm>
#include <cstdint>

namespace SettingsText
{
	namespace
	{
		constexpr std::string_view utf8_bom = "\xEF\xBB\xBF";

		bool is_space(char c) { return c == ' ' || c == '\t'; }

		std::string_view trim_right(std::string_view text)
		{
			while (!text.empty() && is_space(text.back())) {
				text.remove_suffix(1);
			}
			return text;
		}

		char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

		void append_utf8(std::string& out, std::uint32_t code)
		{
			if (code < 0x80) {
				out.push_back(static_cast<char>(code));
			} else if (code < 0x800) {
				out.push_back(static_cast<char>(0xC0 | (code >> 6)));
				out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
			} else if (code < 0x10000) {
				out.push_back(static_cast<char>(0xE0 | (code >> 12)));
				out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
				out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
			} else {
				out.push_back(static_cast<char>(0xF0 | (code >> 18)));
				out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
				out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
				out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
			}
		}

		std::string utf16_to_utf8(std::string_view bytes, bool big_endian)
		{
			constexpr std::uint32_t replacement = 0xFFFD;
			const auto unit = [&](std::size_t at) {
				const auto first = static_cast<unsigned char>(bytes[at]);
				const auto second = static_cast<unsigned char>(bytes[at + 1]);
				return static_cast<std::uint32_t>(big_endian ? (first << 8) | second : (second << 8) | first);
			};
			std::string out;
			out.reserve(bytes.size());
			std::size_t at = 0;
			while (at + 1 < bytes.size()) {
				const auto code = unit(at);
				at += 2;
				if (code >= 0xD800 && code < 0xDC00) {
					if (at + 1 < bytes.size()) {
						const auto low = unit(at);
						if (low >= 0xDC00 && low < 0xE000) {
							at += 2;
							// Each half carries 10 bits on top of 0x10000: D83D DE00 gives 0x10000
							// + (0x3D << 10) + 0x200 = 0x1F600.
							append_utf8(out, 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00));
							continue;
						}
					}
					// A high half without its low half. The unit after it has not been consumed
					// and is decoded on its own in the next round.
					append_utf8(out, replacement);
				} else if (code >= 0xDC00 && code < 0xE000) {
					append_utf8(out, replacement);
				} else {
					append_utf8(out, code);
				}
			}
			if (at < bytes.size()) {
				append_utf8(out, replacement);
			}
			return out;
		}

		// Where the text's lines end, for the lines that are added.
		std::string_view line_end_of(const std::vector<Line>& lines)
		{
			for (const auto& line : lines) {
				if (!line.ending.empty()) {
					return line.ending;
				}
			}
			// Reached for an empty text or a single line without an ending, as only the last line
			// can lack one.
			return "\r\n";
		}
	}

	namespace
	{
		// Whether bytes without a byte-order mark are plainly UTF-16: ASCII text whose
		// every second byte is 0 (the high byte of each unit, first or second by the byte
		// order). A few other characters may stand among them; no unit may be 0, and the
		// first must be ASCII. No value when the bytes do not show it.
		std::optional<bool> plain_utf16(std::string_view bytes)
		{
			const std::size_t units = bytes.size() / 2;
			if (units < 2) {
				return std::nullopt;
			}
			for (const bool big_endian : { false, true }) {
				std::size_t ascii = 0;
				bool first_ascii = false;
				bool zero_unit = false;
				for (std::size_t i = 0; i < units && !zero_unit; ++i) {
					const auto high = static_cast<unsigned char>(bytes[2 * i + (big_endian ? 0 : 1)]);
					const auto low = static_cast<unsigned char>(bytes[2 * i + (big_endian ? 1 : 0)]);
					zero_unit = high == 0 && low == 0;
					const bool is_ascii = high == 0 && low != 0 && low < 0x80;
					ascii += is_ascii ? 1 : 0;
					first_ascii = i == 0 ? is_ascii : first_ascii;
				}
				if (!zero_unit && first_ascii && ascii * 4 >= units * 3) {
					return big_endian;
				}
			}
			return std::nullopt;
		}

		Decoded decoded_text(std::string_view bytes)
		{
			if (bytes.starts_with("\xFF\xFE")) {
				return { utf16_to_utf8(bytes.substr(2), false), Encoding::utf16le };
			}
			if (bytes.starts_with("\xFE\xFF")) {
				return { utf16_to_utf8(bytes.substr(2), true), Encoding::utf16be };
			}
			if (bytes.starts_with(utf8_bom)) {
				return { std::string(bytes.substr(utf8_bom.size())), Encoding::utf8_bom, 1 };
			}
			if (const auto big_endian = plain_utf16(bytes)) {
				Decoded decoded{ utf16_to_utf8(bytes, *big_endian), *big_endian ? Encoding::utf16be : Encoding::utf16le };
				decoded.unmarked_utf16 = true;
				return decoded;
			}
			return { std::string(bytes), Encoding::utf8 };
		}
	}

	Decoded decode(std::string_view bytes)
	{
		auto decoded = decoded_text(bytes);
		auto& text = decoded.text;
		// A second mark (or more) stands for nothing, whatever the encoding.
		std::size_t extra = 0;
		while (text.compare(extra, utf8_bom.size(), utf8_bom) == 0) {
			extra += utf8_bom.size();
		}
		if (extra != 0) {
			text.erase(0, extra);
			if (decoded.encoding == Encoding::utf8_bom) {
				decoded.marks += extra / utf8_bom.size();
			}
		}
		if (const auto nul = text.find('\0'); nul != std::string::npos) {
			const auto before = split_lines(std::string_view(text).substr(0, nul));
			decoded.nul_line = before.empty() || !before.back().ending.empty() ? before.size() + 1 : before.size();
			text.erase(std::remove(text.begin() + static_cast<std::ptrdiff_t>(nul), text.end(), '\0'), text.end());
		}
		return decoded;
	}

	// Contents and endings laid end to end give the text back byte for byte, which apply relies
	// on. A final line end opens no further line: "a\r\n" is one line, and an empty text has none.
	std::vector<Line> split_lines(std::string_view text)
	{
		std::vector<Line> lines;
		while (!text.empty()) {
			const auto end = text.find_first_of("\r\n");
			if (end == std::string_view::npos) {
				lines.push_back({ text, {} });
				break;
			}
			// "\r\n" is one ending, and so is a lone "\r" or "\n". compare stops at the end of the
			// text, so a "\r" as the last byte is no overrun.
			const std::size_t ending = text.compare(end, 2, "\r\n") == 0 ? 2 : 1;
			lines.push_back({ text.substr(0, end), text.substr(end, ending) });
			text.remove_prefix(end + ending);
		}
		return lines;
	}

	// "bKey = true ; x" gives the name "bKey", the value "true ; x" and value_at 7; the inline
	// comment stays in the value, for read_word or apply to cut off. Comment markers are tested
	// before "=", so "; a = b" is a comment and not a key.
	Parsed parse_line(const Line& line)
	{
		const auto content = line.content;
		std::size_t at = 0;
		while (at < content.size() && is_space(content[at])) {
			++at;
		}
		if (at == content.size()) {
			return { Kind::blank };
		}
		if (content[at] == ';' || content[at] == '#') {
			return { Kind::comment };
		}
		if (content[at] == '[') {
			std::size_t name = at + 1;
			while (name < content.size() && is_space(content[name])) {
				++name;
			}
			const auto close = content.find(']', name);
			if (close == std::string_view::npos) {
				return { Kind::broken_header };
			}
			return { Kind::header, trim_right(content.substr(name, close - name)) };
		}
		const auto equals = content.find('=', at);
		if (equals == std::string_view::npos || equals == at) {
			return { Kind::other };
		}
		std::size_t value = equals + 1;
		while (value < content.size() && is_space(content[value])) {
			++value;
		}
		return { Kind::key, trim_right(content.substr(at, equals - at)), trim_right(content.substr(value)), value };
	}

	// Only the letters A to Z are folded; other bytes, those of UTF-8 sequences included, must
	// match exactly.
	bool same_name(std::string_view a, std::string_view b)
	{
		if (a.size() != b.size()) {
			return false;
		}
		for (std::size_t i = 0; i < a.size(); ++i) {
			if (lower(a[i]) != lower(b[i])) {
				return false;
			}
		}
		return true;
	}

	std::size_t name_distance(std::string_view a, std::string_view b)
	{
		// Three rows of the edit table: two before this one, for a swap of neighbours.
		std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), row(b.size() + 1);
		for (std::size_t j = 0; j <= b.size(); ++j) {
			previous[j] = j;
		}
		for (std::size_t i = 1; i <= a.size(); ++i) {
			row[0] = i;
			for (std::size_t j = 1; j <= b.size(); ++j) {
				const std::size_t change = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
				row[j] = std::min({ previous[j] + 1, row[j - 1] + 1, previous[j - 1] + change });
				if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1])) {
					row[j] = std::min(row[j], before[j - 2] + 1);
				}
			}
			before.swap(previous);
			previous.swap(row);
		}
		return previous[b.size()];
	}

	std::optional<bool> read_word(std::string_view value)
	{
		// Starts at 1 because a marker counts only after a space or tab: "yes ; x" reads as true,
		// while "yes;x" stays whole and matches no word.
		for (std::size_t at = 1; at < value.size(); ++at) {
			if ((value[at] == ';' || value[at] == '#') && is_space(value[at - 1])) {
				value = value.substr(0, at);
				break;
			}
		}
		while (!value.empty() && is_space(value.front())) {
			value.remove_prefix(1);
		}
		value = trim_right(value);
		for (const std::string_view word : { "true", "1", "yes", "on" }) {
			if (same_name(value, word)) {
				return true;
			}
		}
		for (const std::string_view word : { "false", "0", "no", "off" }) {
			if (same_name(value, word)) {
				return false;
			}
		}
		return std::nullopt;
	}

	namespace
	{
		// Whether `after` is the key line `before` with a new word in place of its value.
		bool replaced_value(const Line& before, const Line& after, bool last_open)
		{
			const auto parsed = parse_line(before);
			if (parsed.kind != Kind::key || (before.ending != after.ending && !last_open)) {
				return false;
			}
			const auto head = before.content.substr(0, parsed.value_at);
			if (!after.content.starts_with(head)) {
				return false;
			}
			auto word = after.content.substr(head.size());
			// apply puts a space after a bare "=", so "bKey=" may have become "bKey= true". What
			// follows the word is not compared, because apply may have dropped the inline comment.
			while (!word.empty() && word.front() == ' ') {
				word.remove_prefix(1);
			}
			return word.starts_with("true") || word.starts_with("false");
		}
	}

	bool keeps_every_line(std::string_view before, std::string_view after)
	{
		const auto old_lines = split_lines(before);
		const auto new_lines = split_lines(after);
		std::size_t at = 0;
		for (std::size_t i = 0; i < old_lines.size(); ++i) {
			const auto& line = old_lines[i];
			// An old last line without an ending may have gained one when lines were added after
			// it.
			const bool last_open = i + 1 == old_lines.size() && line.ending.empty();
			// The earliest line that can stand for it: a later one never leaves more room.
			for (;; ++at) {
				if (at == new_lines.size()) {
					return false;
				}
				const auto& candidate = new_lines[at];
				if (candidate.content == line.content && (candidate.ending == line.ending || last_open)) {
					break;
				}
				if (replaced_value(line, candidate, last_open)) {
					break;
				}
			}
			// A new line stands for one old line at most, and the search never goes back: old A, B
			// passes with new A, X, B but not with B, A.
			++at;
		}
		return true;
	}

	Layout read_layout(std::string_view text, const std::vector<IniKey>& keys)
	{
		Layout layout;
		layout.lines = split_lines(text);
		layout.keys.resize(keys.size());
		layout.parsed.reserve(layout.lines.size());

		enum class Where
		{
			root,
			named,
			broken,
		};
		Where where = Where::root;
		std::string_view section;
		bool ended = false;   // past a NUL byte, where the reader stops
		for (std::size_t index = 0; index < layout.lines.size(); ++index) {
			auto line = layout.lines[index];
			if (ended) {
				layout.parsed.push_back({ Kind::other });
				continue;
			}
			if (const auto nul = line.content.find('\0'); nul != std::string_view::npos) {
				line = { line.content.substr(0, nul), {} };
				ended = true;
			}
			auto parsed = parse_line(line);
			if (parsed.kind == Kind::broken_header && !ended &&
				line.content.find_first_not_of(" \t", line.content.find('[') + 1) == std::string_view::npos) {
				// A "[" with nothing after it: the reader looks for the name across the line
				// end, on the next line that is not blank, and that line is the header.
				layout.lone_bracket = layout.lone_bracket.value_or(index);
				layout.parsed.push_back({ Kind::other });
				std::size_t next = index + 1;
				while (next < layout.lines.size() && parse_line(layout.lines[next]).kind == Kind::blank &&
					   layout.lines[next].content.find('\0') == std::string_view::npos) {
					layout.parsed.push_back({ Kind::blank });
					++next;
				}
				if (next == layout.lines.size()) {
					break;
				}
				index = next;
				line = layout.lines[next];
				if (const auto nul = line.content.find('\0'); nul != std::string_view::npos) {
					line = { line.content.substr(0, nul), {} };
					ended = true;
				}
				const auto first = line.content.find_first_not_of(" \t");
				if (first == std::string_view::npos) {
					// Only a NUL byte follows, where the reader stops.
					layout.parsed.push_back({ Kind::other });
					continue;
				}
				const auto content = line.content.substr(first);
				const auto close = content.find(']');
				parsed = close != std::string_view::npos ? Parsed{ Kind::header, trim_right(content.substr(0, close)) }
				                                         : Parsed{ Kind::broken_header };
			}
			layout.parsed.push_back(parsed);
			switch (parsed.kind) {
			case Kind::header:
				where = Where::named;
				section = parsed.name;
				break;
			case Kind::broken_header:
				where = Where::broken;
				section = line.content;
				break;
			case Kind::key:
				{
					bool known = false;
					for (std::size_t k = 0; k < keys.size(); ++k) {
						if (!same_name(parsed.name, keys[k].name)) {
							continue;
						}
						known = true;
						if (where == Where::named && same_name(section, keys[k].section)) {
							layout.keys[k] = Occurrence{ index, parsed.value };
						} else {
							layout.misplaced.push_back(
								{ index, parsed.name, section, where == Where::broken, where == Where::root });
						}
					}
					// Keys of sections that are not the plugin's are the user's own business.
					const bool own_section = where == Where::named && std::any_of(keys.begin(), keys.end(), [&](const IniKey& key) {
						return same_name(section, key.section);
					});
					if (!known && own_section) {
						layout.unknown.push_back({ index, parsed.name, section });
					}
				}
				break;
			case Kind::other:
				for (std::size_t k = 0; k < keys.size(); ++k) {
					const auto& key = keys[k];
					const auto text = line.content.substr(line.content.find_first_not_of(" \t"));
					const auto name = text.substr(0, key.name.size());
					const bool ends = text.size() == name.size() || text[name.size()] == ' ' ||
					                  text[name.size()] == '\t' || text[name.size()] == ':';
					if (ends && same_name(name, key.name)) {
						layout.unread.push_back({ index, trim_right(text), k });
						break;
					}
				}
				break;
			default:
				break;
			}
		}
		return layout;
	}

	namespace
	{
		// The value that counts, with a new word in its place.
		std::string replaced_value(const Line& line, const Parsed& parsed, std::string_view word, bool keep_inline_comment)
		{
			const auto head = line.content.substr(0, parsed.value_at);
			auto old = parsed.value;
			if (keep_inline_comment) {
				// A marker at the very start counts here too: in "bKey = ; x" the old value is
				// empty, and the new word goes in before the comment.
				for (std::size_t at = 0; at < old.size(); ++at) {
					if ((old[at] == ';' || old[at] == '#') && (at == 0 || is_space(old[at - 1]))) {
						old = trim_right(old.substr(0, at));
						break;
					}
				}
			}
			const auto tail = line.content.substr(parsed.value_at + old.size());
			std::string text(head);
			if (old.empty() && !head.empty() && !is_space(head.back())) {
				text.push_back(' ');
			}
			text.append(word);
			// Without this space the word and the comment would join as "true; x", which read_word
			// does not cut.
			if (old.empty() && !trim_right(tail).empty()) {
				text.push_back(' ');
			}
			text.append(tail);
			return text;
		}

		void append_key(std::string& out, const IniKey& key, std::string_view value, std::string_view eol)
		{
			out.append(eol);
			out.append(key.comment).append(eol);
			out.append(key.name).append(" = ").append(value).append(eol);
		}
	}

	std::string apply(const Layout& layout, const std::vector<IniKey>& keys, const std::vector<Change>& changes,
		bool keep_inline_comment)
	{
		const auto& lines = layout.lines;
		const auto& parsed = layout.parsed;
		const std::size_t count = lines.size();
		const auto eol = line_end_of(lines);
		const auto last_eol = count == 0 || lines.back().ending.empty() ? eol : lines.back().ending;

		std::vector<std::optional<std::string>> contents(count);
		std::vector<std::string> inserted(count + 1);   // before line i; count: at the end
		std::vector<std::string_view> appended_sections;
		std::vector<std::string> appended;

		for (std::size_t k = 0; k < keys.size(); ++k) {
			const auto& change = changes[k];
			if (change.action == Change::Action::replace && layout.keys[k]) {
				const auto at = layout.keys[k]->line;
				contents[at] = replaced_value(lines[at], parsed[at], change.value, keep_inline_comment);
			}
		}

		for (std::size_t k = 0; k < keys.size(); ++k) {
			if (changes[k].action != Change::Action::add) {
				continue;
			}
			const auto section = keys[k].section;

			// The last copy of the section, from its header to the next header.
			std::optional<std::size_t> header;
			for (std::size_t i = count; i-- > 0;) {
				if (parsed[i].kind == Kind::header && same_name(parsed[i].name, section)) {
					header = i;
					break;
				}
			}
			// Keys that go to the same missing section share one slot, so its header is written
			// once.
			if (!header) {
				std::size_t slot = 0;
				while (slot < appended_sections.size() && !same_name(appended_sections[slot], section)) {
					++slot;
				}
				if (slot == appended_sections.size()) {
					appended_sections.push_back(section);
					appended.emplace_back();
				}
				append_key(appended[slot], keys[k], changes[k].value, last_eol);
				continue;
			}
			std::size_t end = *header + 1;
			// A broken header ends the section too, since read_layout counts the keys below one as
			// misplaced.
			while (end < count && parsed[end].kind != Kind::header && parsed[end].kind != Kind::broken_header) {
				++end;
			}
			// A comment right above the next header speaks of that section; blank lines
			// before it stay where they are.
			std::size_t at = end;
			// With the lines "[A]", "k = 1", "", "; on B", "[B]", end is 4; the comment moves at
			// to 3 and the blank line to 2, right after "k = 1". When no header follows, comments
			// at the end belong to this section and the new key goes below them. at never drops to
			// the header itself, so lines[at - 1] exists.
			if (end < count) {
				while (at - 1 > *header && parsed[at - 1].kind == Kind::comment) {
					--at;
				}
			}
			while (at - 1 > *header && parsed[at - 1].kind == Kind::blank) {
				--at;
			}
			// Added lines end as the line they follow ends: a line end of another kind
			// could join with the next one ("\r" before "\n") and change the lines.
			const auto ending = lines[at - 1].ending.empty() ? eol : lines[at - 1].ending;
			append_key(inserted[at], keys[k], changes[k].value, ending);
		}

		std::string out;
		std::size_t size = 1024;
		for (const auto& line : lines) {
			size += line.content.size() + line.ending.size();
		}
		out.reserve(size);
		std::size_t trailing_blank = 0;
		for (std::size_t i = 0; i < count; ++i) {
			out.append(inserted[i]);
			if (contents[i]) {
				out.append(*contents[i]);
			} else {
				out.append(lines[i].content);
			}
			out.append(lines[i].ending);
			trailing_blank = parsed[i].kind == Kind::blank ? trailing_blank + 1 : 0;
		}
		const bool more = !inserted[count].empty() || !appended.empty();
		// Otherwise the first added line end would only close the last line, and the blank line
		// meant to come before the addition would be missing.
		if (more && count > 0 && lines.back().ending.empty()) {
			out.append(eol);
		}
		out.append(inserted[count]);
		if (!inserted[count].empty()) {
			trailing_blank = 0;
		}
		for (std::size_t s = 0; s < appended.size(); ++s) {
			// Tops the gap up to two blank lines: with one already at the end, one more is added.
			// An empty text starts with the section header itself.
			if (!out.empty()) {
				for (std::size_t blank = trailing_blank; blank < 2; ++blank) {
					out.append(last_eol);
				}
			}
			out.append("[").append(appended_sections[s]).append("]").append(last_eol);
			out.append(appended[s]);
			trailing_blank = 0;
		}
		return out;
	}
}
