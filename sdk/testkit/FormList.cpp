/*
 * Turns the text of a forms file into a list of FormIDs and editor IDs, in file order and with
 * duplicates kept. The parser takes one line at a time, trims it, splits it at the first space or
 * tab and checks both halves. The first bad line ends the parse with a message in place of the
 * list, so forms read before it are not returned.
 */
#include "FormList.h"

#include <charconv>

namespace testkit
{
	namespace
	{
		bool blank(char c)
		{
			return c == ' ' || c == '\t';
		}

		std::string_view trimmed(std::string_view text)
		{
			while (!text.empty() && (blank(text.front()) || text.front() == '\r')) {
				text.remove_prefix(1);
			}
			while (!text.empty() && (blank(text.back()) || text.back() == '\r')) {
				text.remove_suffix(1);
			}
			return text;
		}
	}

	std::variant<std::vector<ListedForm>, std::string> parse_forms(std::string_view text)
	{
		std::vector<ListedForm> forms;
		std::size_t number = 0;
		while (!text.empty()) {
			++number;
			const auto end = text.find('\n');
			const auto line = trimmed(text.substr(0, end));
			// Without a newline, end is npos and end + 1 would wrap to 0, giving the same text
			// again forever.
			text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
			if (line.empty() || line.front() == '#') {
				continue;
			}
			const auto problem = [number](std::string_view what) {
				return "line " + std::to_string(number) + ": " + std::string(what);
			};

			std::size_t split = 0;
			while (split < line.size() && !blank(line[split])) {
				++split;
			}
			auto id_text = line.substr(0, split);
			const auto name = trimmed(line.substr(split));
			if (name.empty()) {
				return problem("expected a FormID and an editor ID, such as \"0001CE41 Cutter\"");
			}
			if (id_text.size() > 2 && id_text[0] == '0' && (id_text[1] == 'x' || id_text[1] == 'X')) {
				id_text.remove_prefix(2);
			}
			ListedForm form;
			// Overflow and leftover characters both fail: "0x" alone keeps its prefix, reads as 0
			// and stops at the x.
			const auto [rest, error] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), form.formID, 16);
			if (error != std::errc() || rest != id_text.data() + id_text.size()) {
				return problem("\"" + std::string(line.substr(0, split)) + "\" is not a FormID (8 hexadecimal digits at most)");
			}
			if (name.find_first_of(" \t") != std::string_view::npos) {
				return problem("an editor ID has no spaces: \"" + std::string(name) + "\"");
			}
			form.editorID = std::string(name);
			forms.push_back(std::move(form));
		}
		return forms;
	}
}
