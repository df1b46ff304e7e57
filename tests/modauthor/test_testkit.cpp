// The SDK's test kit, VarnhollowTestGame.exe, as a mod author runs it: on the SDK read-me's
// C and C++ examples built into plugins, with the real Varnhollow.dll beside it, without
// it and with its cache off; and on plugins that are not plugins, do not load, crash or
// hang, each of which gets one line and its own exit code.

#include <algorithm>
#include <cwchar>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Host.h"
#include "Scenario.h"
#include "VarnhollowVersion.h"

using namespace vh::test;

namespace
{
	// The kit with these arguments; a plugin named alone is the build's.
	ProgramResult run_kit(std::vector<std::wstring> arguments)
	{
		for (auto& argument : arguments) {
			if (argument.ends_with(L".dll") && std::filesystem::path(argument).is_relative()) {
				argument = (bin_dir() / argument).wstring();
			}
		}
		return run_program(bin_dir() / L"VarnhollowTestGame.exe", arguments, 60000);
	}

	// A forms file as a mod author writes one.
	std::filesystem::path forms_file(std::string_view text)
	{
		const auto file = fresh_dir(L"vh-kit-forms") / L"forms.txt";
		write_file(file, text);
		return file;
	}

	// Varnhollow's file version, as GetEditorIDCacheInfo gives it.
	const std::string file_version = VARNHOLLOW_VERSION_TEXT;

	constexpr std::string_view authors_forms = "# FormID   editor ID\r\n0001CE41   Cutter\r\n\r\n0x0002B4F2 MyMod_Workbench\r\n";

	bool has_line(const std::vector<std::string>& lines, const std::string& line)
	{
		return std::find(lines.begin(), lines.end(), line) != lines.end();
	}
}

struct KitExample
{
	const wchar_t* plugin;
	const char* asked_by_name;   // the example's own spelling
};

class TestKitRunsTheSdkExample : public testing::TestWithParam<KitExample>
{};

// Each example asks for Cutter, reads its editor ID back and the cache's state, in its
// listener at SFSE's post-data-load message, after the game loaded the forms file's.
TEST_P(TestKitRunsTheSdkExample, ThroughTheRealPlugin)
{
	const auto& example = GetParam();
	const auto kit = run_kit({ L"--forms", forms_file(authors_forms).wstring(), example.plugin });
	ASSERT_EQ(kit.exit_code, 0u) << kit.output;
	const auto lines = text_lines(kit.output);
	const std::string name(example.plugin, example.plugin + std::wcslen(example.plugin));
	const std::string in_listener = "  in " + name + "'s listener for message 2 (post-data-load):";
	for (const std::string& line : std::vector<std::string>{
			 "Varnhollow.dll: Varnhollow 2.0.0.0 by Ostrelin, SFSEPlugin_Load returned true",
			 name + ": " + name.substr(0, name.size() - 4) + " 1.0.0.0 by A mod author, SFSEPlugin_Load returned true",
			 "Message 0 (post-load) sent to: Varnhollow.dll, " + name,
			 "Message 1 (post-post-load) sent to: Varnhollow.dll, " + name,
			 std::string("The game loaded 3 forms with editor IDs:"),
			 std::string("  00021F4A VH_DemoCutter (the demo's)"),
			 std::string("  0001CE41 Cutter (forms.txt)"),
			 std::string("  0002B4F2 MyMod_Workbench (forms.txt)"),
			 "Message 2 (post-data-load) sent to: Varnhollow.dll, " + name,
			 in_listener,
			 std::string("    GetModuleHandleW(L\"Varnhollow.dll\") -> loaded"),
			 std::string("    GetProcAddress(Varnhollow.dll, \"GetFormIDByEditorID\") -> found"),
			 std::string("    GetFormIDByEditorID(\"") + example.asked_by_name + "\") -> 0x0001CE41",
			 std::string("    GetFormEditorID(0x0001CE41) -> \"Cutter\""),
			 "    GetEditorIDCacheInfo(size 24) -> true, enabled 1, count 3, version " + file_version,
			 name + " ran through the game's start and asked 9 questions.",
		 }) {
		EXPECT_TRUE(has_line(lines, line)) << line << "\n" << kit.output;
	}
	// Varnhollow's log comes from the game folder, not the user's Documents.
	EXPECT_NE(kit.output.find("\\Documents\\My Games\\Starfield\\SFSE\\Logs\\Varnhollow.log):"), std::string::npos) << kit.output;
	EXPECT_NE(kit.output.find("\tInstalled editorID cache"), std::string::npos) << kit.output;
}

INSTANTIATE_TEST_SUITE_P(CAndCxx, TestKitRunsTheSdkExample,
	testing::Values(KitExample{ L"KitExampleC.dll", "Cutter" }, KitExample{ L"KitExampleCxx.dll", "cutter" }),
	[](const testing::TestParamInfo<KitExample>& info) { return info.index == 0 ? "C" : "Cxx"; });

namespace
{
	// A report with what differs from run to run masked: the game folder, and the time
	// and thread of each log line.
	std::vector<std::string> masked(std::vector<std::string> lines)
	{
		static const std::regex folder(R"(^(Game folder: |Varnhollow's log \().*(vh-testkit-)[0-9]+-[0-9]+)");
		static const std::regex stamp(R"(^  \[[0-9:.]+\] \[ *[0-9]+ *\])");
		for (auto& line : lines) {
			line = std::regex_replace(line, folder, "$1...$2N");
			line = std::regex_replace(line, stamp, "  [time] [thread]");
		}
		return lines;
	}
}

// The test kit's read-me shows what the kit says for the read-me's C example with its
// forms file: that is what it says.
TEST(TestKit, SaysWhatItsReadmeShowsForTheCExample)
{
	const auto readme = text_lines(read_file(std::filesystem::path(VH_SOURCE_DIR) / "sdk/testkit/README.md"));
	auto at = std::find_if(readme.begin(), readme.end(),
		[](const std::string& line) { return line.starts_with("What the kit says for the example plugin"); });
	ASSERT_NE(at, readme.end()) << "sdk/testkit/README.md shows no example report";
	std::vector<std::string> shown;
	at = std::find(at, readme.end(), "```text");
	ASSERT_NE(at, readme.end());
	for (++at; at != readme.end() && *at != "```"; ++at) {
		shown.push_back(*at);
	}
	const auto kit = run_kit({ L"--forms", forms_file(authors_forms).wstring(), L"KitExampleC.dll" });
	ASSERT_EQ(kit.exit_code, 0u) << kit.output;
	EXPECT_EQ(masked(text_lines(kit.output)), masked(shown)) << kit.output;
}

TEST(TestKit, WithoutVarnhollowTheExampleFindsNoVarnhollow)
{
	const auto kit = run_kit({ L"--without-varnhollow", L"KitExampleC.dll" });
	ASSERT_EQ(kit.exit_code, 0u) << kit.output;
	const auto lines = text_lines(kit.output);
	EXPECT_TRUE(has_line(lines, "Message 0 (post-load) sent to: KitExampleC.dll")) << kit.output;
	EXPECT_TRUE(has_line(lines, "    GetModuleHandleW(L\"Varnhollow.dll\") -> not loaded")) << kit.output;
	EXPECT_EQ(kit.output.find("GetProcAddress"), std::string::npos) << kit.output;
	EXPECT_EQ(kit.output.find("Varnhollow's log"), std::string::npos) << kit.output;
}

TEST(TestKit, WithTheCacheOffTheExampleIsAnsweredZeroAndOff)
{
	const auto kit = run_kit({ L"--cache-off", L"--forms", forms_file(authors_forms).wstring(), L"KitExampleCxx.dll" });
	ASSERT_EQ(kit.exit_code, 0u) << kit.output;
	const auto lines = text_lines(kit.output);
	for (const std::string& line : std::vector<std::string>{
			 "    GetFormIDByEditorID(\"cutter\") -> 0x00000000",
			 "    GetFormEditorID(0x00000000) -> \"\"",
			 "    GetEditorIDCacheInfo(size 24) -> true, enabled 0, count 0, version " + file_version,
		 }) {
		EXPECT_TRUE(has_line(lines, line)) << line << "\n" << kit.output;
	}
}

struct BadRun
{
	const char* name;
	std::vector<std::wstring> arguments;
	unsigned long exit_code;
	std::string line;   // the whole output; its start when it ends with "...", its end when it begins so
};

class TestKitSaysWhatWentWrong : public testing::TestWithParam<BadRun>
{};

TEST_P(TestKitSaysWhatWentWrong, InOneLine)
{
	const auto& bad = GetParam();
	auto arguments = bad.arguments;
	if (arguments.back() == L"not-a-dll.dll") {
		arguments.back() =
			(std::filesystem::path(forms_file("plain text, not a program")).parent_path() / L"not-a-dll.dll").wstring();
		write_file(arguments.back(), "plain text, not a program");
	}
	if (arguments.front() == L"--forms") {
		arguments[1] = forms_file(
			arguments[1].empty() ? "0001CE41 Cutter\n00BAD Two Words\n" : std::string(arguments[1].begin(), arguments[1].end()))
						   .wstring();
	}
	const auto kit = run_kit(arguments);
	EXPECT_FALSE(kit.timed_out) << kit.output;
	EXPECT_EQ(kit.exit_code, bad.exit_code) << kit.output;
	const auto lines = text_lines(kit.output);
	ASSERT_EQ(lines.size(), 1u) << kit.output;
	if (bad.line.ends_with("...")) {
		EXPECT_TRUE(lines[0].starts_with(bad.line.substr(0, bad.line.size() - 3))) << lines[0];
	} else if (bad.line.starts_with("...")) {
		EXPECT_TRUE(lines[0].ends_with(bad.line.substr(3))) << lines[0];
	} else {
		EXPECT_EQ(lines[0], bad.line);
	}
}

INSTANTIATE_TEST_SUITE_P(Plugins, TestKitSaysWhatWentWrong,
	testing::Values(BadRun{ "NoVersionRecord", { L"OtherPlugin.dll" }, 2,
						"OtherPlugin.dll is not an SFSE plugin: it exports no SFSEPlugin_Version" },
		BadRun{ "NotADll", { L"not-a-dll.dll" }, 2, "not-a-dll.dll is not an SFSE plugin: it is not a Windows x86-64 DLL" },
		BadRun{ "NoSuchFile", { L"NoSuchPlugin.dll" }, 2, "...NoSuchPlugin.dll: no such file" },
		BadRun{ "OtherGameVersion", { L"KitOldGame.dll" }, 2,
			"SFSE would not load KitOldGame.dll: disabled, incompatible with the running game version" },
		BadRun{ "MissingDependency", { L"KitMissingImport.dll" }, 3,
			"KitMissingImport.dll failed to load: LoadLibrary error 126..." },
		BadRun{ "LoadReturnsFalse", { L"KitRefuse.dll" }, 3, "KitRefuse.dll's SFSEPlugin_Load returned false: SFSE unloads it" },
		BadRun{ "CrashInLoad", { L"KitCrashInLoad.dll" }, 4,
			"KitCrashInLoad.dll crashed in KitCrashInLoad.dll's SFSEPlugin_Load: exception 0xC0000005 (access violation) in "
			"KitCrashInLoad.dll" },
		BadRun{ "CrashInListener", { L"KitCrashInListener.dll" }, 4,
			"KitCrashInListener.dll crashed in KitCrashInListener.dll's listener for message 0 (post-load): exception 0xC0000005 "
			"(access violation) in KitCrashInListener.dll" },
		// Time enough for the game to reach the load function on a busy machine.
		BadRun{ "HangInLoad", { L"--timeout", L"6", L"KitHangInLoad.dll" }, 5,
			"KitHangInLoad.dll did not finish: the game was still in KitHangInLoad.dll's SFSEPlugin_Load after 6 s" },
		BadRun{ "BadFormsLine", { L"--forms", L"", L"KitExampleC.dll" }, 1,
			"forms.txt: line 2: an editor ID has no spaces: \"Two Words\"" },
		BadRun{ "BadFormID", { L"--forms", L"GHIJ Cutter\n", L"KitExampleC.dll" }, 1,
			"forms.txt: line 1: \"GHIJ\" is not a FormID (8 hexadecimal digits at most)" },
		BadRun{ "NotVarnhollow", { L"--varnhollow", L"OtherPlugin.dll", L"KitExampleC.dll" }, 6,
			"Varnhollow.dll did not load: Varnhollow.dll: couldn't load plugin version data" },
		BadRun{ "NoPlugin", { L"--cache-off" }, 1, "name the plugin DLL to load (see --help)" }),
	[](const testing::TestParamInfo<BadRun>& info) { return std::string(info.param.name); });
