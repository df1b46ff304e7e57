/*
 * Builds the text of fatal error messages in narrow and wide form, with source paths cut down to
 * their tail, and takes the file name out of a path.
 */
#include "SFSE/FatalText.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/xchar.h>

namespace SFSE::log
{
	namespace
	{
		template <class Char>
		std::basic_string<Char> tail_of(std::basic_string_view<Char> file, std::basic_string_view<Char> include_dir,
			std::basic_string_view<Char> src_dir)
		{
			std::basic_string<Char> name(file);
			// The markers use forward slashes, so the swap comes first.
			// C:\mod\include\REL\Module.h gives REL/Module.h; include/ wins when a path holds both
			// markers, and a path with neither comes back whole.
			std::replace(name.begin(), name.end(), Char('\\'), Char('/'));
			if (const auto at = name.find(include_dir); at != name.npos) {
				return name.substr(at + include_dir.size());
			}
			if (const auto at = name.find(src_dir); at != name.npos) {
				return name.substr(at + src_dir.size());
			}
			return name;
		}
	}

	std::string file_tail(std::string_view file)
	{
		return tail_of<char>(file, "include/", "src/");
	}

	std::wstring file_tail(std::wstring_view file)
	{
		return tail_of<wchar_t>(file, L"include/", L"src/");
	}

	std::string fatal_body(std::string_view file, std::uint32_t line, std::string_view message)
	{
		return fmt::format("{}({}): {}", file_tail(file), line, message);
	}

	std::wstring fatal_body(std::wstring_view file, std::uint32_t line, std::wstring_view message)
	{
		return fmt::format(L"{}({}): {}", file_tail(file), line, message);
	}

	std::wstring file_name_of(std::wstring_view path)
	{
		const auto slash = path.find_last_of(L"\\/");
		// Without a slash, the whole path is the name.
		return std::wstring(slash == path.npos ? path : path.substr(slash + 1));
	}
}
