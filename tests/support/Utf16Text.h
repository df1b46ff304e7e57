#pragma once
// ASCII text as Notepad saves it in "Unicode" (UTF-16 little-endian) or "Unicode big
// endian": the byte-order mark, then two bytes a character.

#include <string>
#include <string_view>

namespace vh::test
{
	inline std::string utf16(std::string_view ascii, bool big_endian)
	{
		std::string bytes = big_endian ? "\xFE\xFF" : "\xFF\xFE";
		for (const char c : ascii) {
			bytes.push_back(big_endian ? '\0' : c);
			bytes.push_back(big_endian ? c : '\0');
		}
		return bytes;
	}
}
