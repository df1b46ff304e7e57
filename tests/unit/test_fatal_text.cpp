// The fatal report's text, apart from Windows: the source file as the box names it, the
// box's body "{file}({line}): {message}", and the plugin's file name that is its caption.

#include <string>

#include <gtest/gtest.h>

#include "SFSE/FatalText.h"

namespace
{
	// One row gives file_tail a path and the tail it must return. The three parameter tables here
	// share one pattern: a struct of inputs and expected output, a PrintTo, an empty fixture, and
	// a TEST_P that runs once per row.
	struct TailCase
	{
		// Becomes the test's name suffix through the lambda at the end of the suite, so gtest
		// needs it unique within the table and made of letters, digits and underscores.
		const char* name;
		std::string file;
		std::string tail;
	};

	// gtest finds this by argument-dependent lookup, so it has to stay in the same namespace as
	// TailCase. Without it a failing row is shown as the raw bytes of the struct.
	void PrintTo(const TailCase& c, std::ostream* out) { *out << c.name; }

	class FileTail : public testing::TestWithParam<TailCase>
	{};

	// Narrow and wide spellings give the same tail.
	TEST_P(FileTail, KeepsWhatFollowsIncludeElseSrc)
	{
		const auto& c = GetParam();
		EXPECT_EQ(SFSE::log::file_tail(c.file), c.tail);
		// Widens one char at a time, with no decoding. That holds because the paths in the table
		// are ASCII; a row with other letters would need its own wide literal.
		const std::wstring wide(c.file.begin(), c.file.end());
		EXPECT_EQ(SFSE::log::file_tail(wide), std::wstring(c.tail.begin(), c.tail.end()));
	}

	INSTANTIATE_TEST_SUITE_P(Files, FileTail,
		testing::Values(TailCase{ "src_path", "/build/varnhollow/src/REL/IDDB/IDDB.cpp", "REL/IDDB/IDDB.cpp" },
			TailCase{ "include_path", "/build/varnhollow/include/REL/Relocation.h", "REL/Relocation.h" },
			TailCase{ "backslashes", "C:\\dev\\varnhollow\\src\\REL\\Module\\Module.cpp", "REL/Module/Module.cpp" },
			TailCase{ "mixed_slashes", "C:\\dev/varnhollow\\src/SFSE\\API\\API.cpp", "SFSE/API/API.cpp" },
			// "include/" wins over "src/", wherever each stands.
			TailCase{ "include_after_src", "/work/src/vendor/include/Game/Points.h", "Game/Points.h" },
			TailCase{ "first_src_only", "/home/src/work/src/main/main.cpp", "work/src/main/main.cpp" },
			TailCase{ "neither", "/tmp/probe/Probe.cpp", "/tmp/probe/Probe.cpp" },
			TailCase{ "relative", "src/REL/Trampoline/Trampoline.cpp", "REL/Trampoline/Trampoline.cpp" },
			TailCase{ "name_only", "Format.cpp", "Format.cpp" },
			// A folder that merely ends in "src" is not "src/".
			TailCase{ "folder_ending_in_src", "/opt/mysrc", "/opt/mysrc" },
			TailCase{ "empty", "", "" }),
		[](const auto& info) { return std::string(info.param.name); });

	struct BodyCase
	{
		const char* name;
		std::string file;
		// Unsigned: the largest_line row, 4294967295, would come out as -1 through a signed 32-bit
		// type.
		std::uint32_t line;
		std::string message;
		std::string body;
	};

	void PrintTo(const BodyCase& c, std::ostream* out) { *out << c.name; }

	class FatalBody : public testing::TestWithParam<BodyCase>
	{};

	TEST_P(FatalBody, IsFileLineAndMessage)
	{
		const auto& c = GetParam();
		EXPECT_EQ(SFSE::log::fatal_body(c.file, c.line, c.message), c.body);
		const auto widen = [](const std::string& text) { return std::wstring(text.begin(), text.end()); };
		EXPECT_EQ(SFSE::log::fatal_body(widen(c.file), c.line, widen(c.message)), widen(c.body));
	}

	INSTANTIATE_TEST_SUITE_P(Bodies, FatalBody,
		testing::Values(
			BodyCase{ "one_line", "/b/src/REL/IDDB/IDDB.cpp", 212, "Failed to determine Address Library loader!",
				"REL/IDDB/IDDB.cpp(212): Failed to determine Address Library loader!" },
			BodyCase{ "several_lines", "C:\\b\\src\\REL\\IDDB\\IDDB.cpp", 7,
				"Address Library version mismatch!\nExpected Version: 1.15.216.0\nActual Version: 1.15.215.0",
				"REL/IDDB/IDDB.cpp(7): Address Library version mismatch!\nExpected Version: 1.15.216.0\nActual Version: "
				"1.15.215.0" },
			// Braces in a message are text, not replacement fields.
			BodyCase{ "braces", "/b/src/x.cpp", 1, "{} {0} {", "x.cpp(1): {} {0} {" },
			BodyCase{ "line_zero_empty_message", "/b/include/REL/Module.h", 0, "", "REL/Module.h(0): " },
			BodyCase{ "largest_line", "x.cpp", 4294967295u, "m", "x.cpp(4294967295): m" }),
		[](const auto& info) { return std::string(info.param.name); });

	// Uses wide literals because widening char by char cannot produce the Cyrillic folder name.
	// The file argument is shortened, while the path inside the message keeps its backslashes and
	// letters.
	TEST(FatalBody, WidePathsShowUnchanged)
	{
		EXPECT_EQ(SFSE::log::fatal_body(L"/b/src/REL/IDDB/IDDB.cpp", 3,
					  L"Failed to open Address Library file!\nPath: D:\\Игры\\Starfield\\Data\\SFSE\\Plugins\\versionlib.bin"),
			L"REL/IDDB/IDDB.cpp(3): Failed to open Address Library file!\nPath: D:\\Игры\\Starfield\\Data\\SFSE\\Plugins\\versionlib.bin");
	}

	struct NameCase
	{
		const char* name;
		std::wstring path;
		std::wstring file_name;
	};

	void PrintTo(const NameCase& c, std::ostream* out) { *out << c.name; }

	class CaptionName : public testing::TestWithParam<NameCase>
	{};

	// The cut falls after the last slash of either kind, so a path that ends in a slash gives an
	// empty name, not the folder's.
	TEST_P(CaptionName, IsTheLastComponentWithItsExtension)
	{
		EXPECT_EQ(SFSE::log::file_name_of(GetParam().path), GetParam().file_name);
	}

	// The long_path row is 322 characters, past the 260 of MAX_PATH, so a fixed buffer of that
	// size would cut off the name.
	INSTANTIATE_TEST_SUITE_P(Paths, CaptionName,
		testing::Values(NameCase{ "backslashes", L"C:\\Games\\Starfield\\Data\\SFSE\\Plugins\\Varnhollow.dll", L"Varnhollow.dll" },
			NameCase{ "slashes", L"/games/Starfield/Data/SFSE/Plugins/Varnhollow.dll", L"Varnhollow.dll" },
			NameCase{ "mixed", L"C:/Games\\Plugins/Varnhollow.dll", L"Varnhollow.dll" },
			NameCase{ "non_ascii", L"D:\\Игры\\ゲーム\\Varnhollow.dll", L"Varnhollow.dll" },
			NameCase{ "non_ascii_name", L"D:\\Mods\\Варнхолоу.dll", L"Варнхолоу.dll" },
			NameCase{ "long_path", L"\\\\?\\C:\\" + std::wstring(300, L'd') + L"\\Varnhollow.dll", L"Varnhollow.dll" },
			NameCase{ "no_folder", L"Varnhollow.dll", L"Varnhollow.dll" },
			NameCase{ "no_extension", L"C:\\Plugins\\Varnhollow", L"Varnhollow" },
			NameCase{ "trailing_slash", L"C:\\Plugins\\", L"" },
			NameCase{ "empty", L"", L"" }),
		[](const auto& info) { return std::string(info.param.name); });
}
