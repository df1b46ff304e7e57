// The game module as the plugin sees it from inside this program (the stand-in game):
// its base, file name, version and segments; and the reports for a game it cannot
// describe, from small programs without a usable version or file name.

#include <array>
#include <cstring>
#include <sstream>

#include <gtest/gtest.h>

#include "IddbRig.h"

using namespace iddb_test;

namespace
{
	using segment_function = void(std::size_t, std::uint64_t*);
	using version_function = void(std::uint16_t*);
	using version_text_function = void(wchar_t, wchar_t*, std::size_t);

	// A failed load is recorded but does not stop the test, because the function returns a value
	// and gtest's ASSERT_ macros only work where the return type is void.
	HMODULE load_probe(vh::test::StandInHost& host)
	{
		EXPECT_TRUE(host.load_library());
		return host.module();
	}

	vh::test::HostOptions probe_only()
	{
		vh::test::HostOptions options;
		options.plugin = L"VarnhollowProbe.dll";
		return options;
	}

	// A function of this program, to be found inside the .text segment.
	[[gnu::noinline]] int code_in_text(int x) { return x * 3 + 1; }
	// The segment test takes this array's address and expects it inside segment 3, .rdata.
	const char rdata_object[] = "read-only";

	// The expected base and file name come from Windows for the running process, so the plugin
	// must describe the program that hosts it and not its own DLL.
	TEST(GameModule, IsThisProgramWithItsVersion)
	{
		vh::test::StandInHost host(probe_only());
		const HMODULE probe_module = load_probe(host);

		EXPECT_EQ(probe<std::uintptr_t()>(probe_module, "VarnhollowProbe_ModuleBase")(),
			reinterpret_cast<std::uintptr_t>(::GetModuleHandleW(nullptr)));

		wchar_t expected[MAX_PATH]{};
		::GetModuleFileNameW(nullptr, expected, MAX_PATH);
		wchar_t name[1024]{};
		// The count passed is one less than the array holds, so the last zero of the cleared
		// buffer stays as a terminator.
		probe<text_function>(probe_module, "VarnhollowProbe_ModuleFileName")(name, std::size(name) - 1);
		EXPECT_STREQ(name, expected);

		std::uint16_t parts[4]{};
		probe<version_function>(probe_module, "VarnhollowProbe_ModuleVersion")(parts);
		EXPECT_EQ(std::vector<std::uint16_t>(parts, parts + 4), (std::vector<std::uint16_t>{ 1, 15, 216, 0 }));

		const auto text = probe<version_text_function>(probe_module, "VarnhollowProbe_ModuleVersionText");
		for (const auto& [separator, form] : { std::pair{ L'.', L"1.15.216.0" }, { L'-', L"1-15-216-0" }, { L'_', L"1_15_216_0" } }) {
			// A new zeroed buffer for each separator keeps the text of the previous round from
			// satisfying the comparison.
			wchar_t buffer[64]{};
			text(separator, buffer, std::size(buffer) - 1);
			EXPECT_STREQ(buffer, form);
		}
	}

	TEST(GameModule, SegmentsComeFromTheFirstSevenSectionHeaders)
	{
		vh::test::StandInHost host(probe_only());
		const auto segment = probe<segment_function>(load_probe(host), "VarnhollowProbe_ModuleSegment");
		// The three fields are the module base, the segment's start address and its size in bytes,
		// in that order.
		const auto get = [&](std::size_t kind) {
			std::array<std::uint64_t, 3> fields{};
			segment(kind, fields.data());
			return fields;
		};

		const auto base = reinterpret_cast<std::uint64_t>(::GetModuleHandleW(nullptr));
		const auto nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
		const IMAGE_SECTION_HEADER* sections = IMAGE_FIRST_SECTION(nt);
		// Gives the index of the first header with that name, or -1. A section name fills up to 8
		// bytes and has no NUL when it takes all of them, hence the bounded compare.
		const auto index_of = [&](const char* name) {
			for (int i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
				if (std::strncmp(reinterpret_cast<const char*>(sections[i].Name), name, 8) == 0) {
					return i;
				}
			}
			return -1;
		};
		// A missing section (-1) fails the first assertion and an index of 7 or more the second.
		// Either one leaves only this lambda, so the remaining segments are still checked.
		const auto expect_from_header = [&](std::size_t kind, const char* name) {
			const int i = index_of(name);
			ASSERT_GE(i, 0) << name;
			ASSERT_LT(i, 7) << name;
			const std::array<std::uint64_t, 3> expected{ base, base + sections[i].VirtualAddress, sections[i].Misc.VirtualSize };
			EXPECT_EQ(get(kind), expected) << name;
		};
		expect_from_header(0, ".text");
		expect_from_header(2, ".idata");
		expect_from_header(3, ".rdata");
		expect_from_header(4, ".data");
		expect_from_header(5, ".pdata");

		// The code section holds this program's code; its end is the first byte after it.
		const auto text = get(0);
		const auto function = reinterpret_cast<std::uint64_t>(&code_in_text);
		// The range is half open: with a start of 0x1000 and a size of 0x200, 0x11FF is inside and
		// 0x1200 is not.
		EXPECT_GE(function, text[1]);
		EXPECT_LT(function, text[1] + text[2]);
		const auto object = reinterpret_cast<std::uint64_t>(&rdata_object);
		EXPECT_GE(object, get(3)[1]);
		EXPECT_LT(object, get(3)[1] + get(3)[2]);

		// This program's .tls header comes after the seventh, so it is never looked at.
		ASSERT_GE(index_of(".tls"), 7);
		// A segment that was not found reads as zero in all three fields, the module base
		// included.
		EXPECT_EQ(get(6), (std::array<std::uint64_t, 3>{}));
		EXPECT_EQ(get(1), (std::array<std::uint64_t, 3>{}));   // no .interpr
	}

	// `boxes` and `wide` are parallel: the same index in both describes one message box.
	struct ProgramResult
	{
		unsigned long exit_code = 0;
		std::string output;
		std::vector<std::wstring> boxes;   // texts, in order
		std::vector<bool> wide;
	};

	// Every four hex digits make one UTF-16 unit, so "00410042" becomes "AB". Fewer than four
	// digits left at the end are ignored.
	std::wstring unhex(const std::string& hex)
	{
		std::wstring text;
		for (std::size_t i = 0; i + 4 <= hex.size(); i += 4) {
			text.push_back(static_cast<wchar_t>(std::stoul(hex.substr(i, 4), nullptr, 16)));
		}
		return text;
	}

	// Runs a program of the bin folder with its output and message boxes captured.
	ProgramResult run_program(const std::wstring& program, const std::wstring& argument)
	{
		const auto dir = vh::test::fresh_dir(L"vh-module");
		const auto box_file = dir / L"boxes.txt";
		const auto output_file = dir / L"output.txt";
		const auto path = vh::test::bin_dir() / program;
		// The quotes keep a path with spaces in one piece. The string is not const because
		// CreateProcessW may write into its command line buffer.
		std::wstring command = L"\"" + path.wstring() + L"\" " + argument;

		// TRUE makes the file handle inheritable; the child gets it only because CreateProcessW is
		// also told to inherit handles.
		SECURITY_ATTRIBUTES inherit{ sizeof(inherit), nullptr, TRUE };
		const HANDLE output = ::CreateFileW(output_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
			CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
		::SetEnvironmentVariableW(L"VH_BOX_FILE", box_file.c_str());
		STARTUPINFOW startup{};
		startup.cb = sizeof(startup);
		startup.dwFlags = STARTF_USESTDHANDLES;
		startup.hStdOutput = output;
		startup.hStdError = output;
		PROCESS_INFORMATION process{};
		// The child receives a copy of this process's environment when it is created, so
		// VH_BOX_FILE has to be set before this call and can be cleared right after it.
		const BOOL started =
			::CreateProcessW(path.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
		::SetEnvironmentVariableW(L"VH_BOX_FILE", nullptr);
		::CloseHandle(output);

		ProgramResult result;
		if (!started) {
			// Differs from the exit code 1 that the report test expects, so a program that never
			// started cannot pass for one that reported.
			result.exit_code = 0xDEAD;
			return result;
		}
		// A program that hangs is ended after 60 seconds instead of blocking the test run.
		if (::WaitForSingleObject(process.hProcess, 60000) == WAIT_TIMEOUT) {
			::TerminateProcess(process.hProcess, 0xDEAD);
		}
		::GetExitCodeProcess(process.hProcess, &result.exit_code);
		::CloseHandle(process.hThread);
		::CloseHandle(process.hProcess);

		result.output = vh::test::read_file(output_file);
		std::istringstream boxes(vh::test::read_file(box_file));
		for (std::string line; std::getline(boxes, line);) {
			std::vector<std::string> fields;
			std::istringstream parts(line);
			for (std::string field; std::getline(parts, field, '\t');) {
				fields.push_back(field);
			}
			// Fields are separated by tabs: the first is "W" for a wide box and the fourth holds
			// the text in hex, so tabs or line breaks in the text cannot split the record.
			if (fields.size() >= 4) {
				result.wide.push_back(fields[0] == "W");
				result.boxes.push_back(unhex(fields[3]));
			}
		}
		return result;
	}

	struct ModuleFailure
	{
		const char* name;
		const wchar_t* program;
		const wchar_t* argument;
		const wchar_t* message;
		bool wide;
	};

	void PrintTo(const ModuleFailure& c, std::ostream* out) { *out << c.name; }

	class GameModuleReport : public testing::TestWithParam<ModuleFailure>
	{};

	TEST_P(GameModuleReport, EndsTheProcessNamingWhatIsMissing)
	{
		const auto& c = GetParam();
		const auto result = run_program(c.program, c.argument);
		EXPECT_EQ(result.exit_code, 1u) << result.output;
		// Must be fatal, as the first element of `boxes` and of `wide` is read below.
		ASSERT_EQ(result.boxes.size(), 1u) << result.output;
		BoxText text;
		ASSERT_TRUE(split_box(result.boxes[0], text)) << utf8(result.boxes[0]);
		EXPECT_EQ(text.file, L"REL/Module/Module.cpp");
		EXPECT_EQ(text.message, c.message);
		EXPECT_EQ(result.wide[0], c.wide);
		// Before the log is set up, the critical line goes to the console.
		const auto critical = result.output.find("[critical]");
		ASSERT_NE(critical, std::string::npos) << result.output;
		// Takes the text from "[critical]" up to the line break. Without a line break the length
		// is huge and substr stops at the end of the output.
		const auto line = result.output.substr(critical, result.output.find('\n', critical) - critical);
		// The leading space makes the message start at a word, and the second form allows for the
		// carriage return of a CRLF line end.
		EXPECT_TRUE(line.ends_with(" " + utf8(c.message)) || line.ends_with(" " + utf8(c.message) + "\r")) << line;
		EXPECT_EQ(result.output.find("base "), std::string::npos);
	}

	INSTANTIATE_TEST_SUITE_P(Games, GameModuleReport,
		testing::Values(ModuleFailure{ "no_version_resource", L"vh_iddb_bare_game.exe", L"version",
							L"failed to obtain file version", false },
			ModuleFailure{ "no_file_name", L"vh_iddb_bare_game.exe", L"filename", L"failed to obtain file name", false },
			ModuleFailure{ "version_not_a_number", L"vh_iddb_odd_version_game.exe", L"version",
				L"invalid game version: 1.15.beta.0", true }),
		[](const auto& info) { return std::string(info.param.name); });
}
