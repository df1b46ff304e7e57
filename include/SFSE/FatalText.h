#pragma once
// The text of the fatal report's message box, kept apart from Windows so that it can
// be tested on its own.

#include <cstdint>
#include <string>
#include <string_view>

namespace SFSE::log
{
	// The source file as the report names it: backslashes become slashes, then the text
	// after the first "include/", else after the first "src/", else the whole name.
	std::string file_tail(std::string_view file);
	std::wstring file_tail(std::wstring_view file);

	// "{file tail}({line}): {message}"
	std::string fatal_body(std::string_view file, std::uint32_t line, std::string_view message);
	std::wstring fatal_body(std::wstring_view file, std::uint32_t line, std::wstring_view message);

	// The last path component of a module's file name (either slash), extension kept.
	std::wstring file_name_of(std::wstring_view path);
}
