#pragma once
// The forms file of the test kit: one form a line, its FormID in hexadecimal (with or
// without 0x) and its editor ID, separated by spaces or a tab. Blank lines and lines
// that begin with # are skipped.
//
//     # FormID   editor ID
//     0001CE41   Cutter
//     0x0002B4F2 MyMod_Workbench

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace testkit
{
	struct ListedForm
	{
		std::uint32_t formID = 0;
		std::string editorID;
	};

	// The forms of the file's text, or the first problem: "line 3: ..." .
	std::variant<std::vector<ListedForm>, std::string> parse_forms(std::string_view text);
}
