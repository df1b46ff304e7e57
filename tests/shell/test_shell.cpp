// The plugin's outward face, loaded for real by the stand-in host: its exports and
// version record, its log, the host interface and the post-load message.

#include <array>
#include <cstring>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "Host.h"
#include "Log.h"
#include "Scenario.h"

using namespace vh::test;

namespace
{
	using initialize_function = void(const SFSE::LoadInterface*, const SFSE::InitOptions*);
	using log_function = void(int, const char*);

	// Reads the names straight from the PE headers of the mapped image. An HMODULE is the address
	// the module is loaded at, so every relative address in the headers becomes a pointer by
	// adding it to base. The module must have an export directory. An export that has only an
	// ordinal does not appear in the result.
	std::vector<std::string> exported_names(HMODULE module)
	{
		const auto base = reinterpret_cast<const std::uint8_t*>(module);
		const auto nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
		const auto& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
		const auto exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
		const auto names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
		std::vector<std::string> result;
		for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
			result.emplace_back(reinterpret_cast<const char*>(base + names[i]));
		}
		return result;
	}

	// Walks the ordinary import table, whose descriptor array has no stored count and ends at an
	// entry with a zero Name. Delay-loaded libraries are listed in another directory and are not
	// seen here.
	std::vector<std::string> imported_dlls(HMODULE module)
	{
		const auto base = reinterpret_cast<const std::uint8_t*>(module);
		const auto nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
		const auto& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
		std::vector<std::string> result;
		for (auto d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name != 0; ++d) {
			std::string name = reinterpret_cast<const char*>(base + d->Name);
			for (auto& c : name) {
				// Lower case lets the names be looked up in a set of lower-case names, since
				// linkers keep whatever case the import library used. The cast to unsigned char
				// matters because std::tolower is undefined for negative values.
				c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
			}
			result.push_back(name);
		}
		return result;
	}

	std::wstring version_string(const std::filesystem::path& file, const wchar_t* key)
	{
		DWORD ignored = 0;
		const DWORD size = ::GetFileVersionInfoSizeW(file.c_str(), &ignored);
		std::vector<std::uint8_t> block(size);
		if (size == 0 || !::GetFileVersionInfoW(file.c_str(), 0, size, block.data())) {
			return L"<none>";
		}
		void* value = nullptr;
		UINT length = 0;
		// 0409 is US English and 04B0 is 1200, the Unicode code page. Strings stored under another
		// language or code page are not found.
		const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + key;
		if (!::VerQueryValueW(block.data(), path.c_str(), &value, &length)) {
			return L"<missing>";
		}
		// The value points into block, so it is copied into the returned wstring before block is
		// destroyed.
		return static_cast<const wchar_t*>(value);
	}

	// Counts whole lines equal to the text; a line that merely contains it does not count.
	std::size_t count(const std::vector<std::string>& lines, const std::string& text)
	{
		return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
	}

	// Loads the probe plugin and starts it with the given options instead of its own.
	void initialize_probe(StandInHost& host, const SFSE::InitOptions& options)
	{
		// Only the library is loaded here. host.load() would start the plugin with its own
		// options, and a second start changes nothing, so the given options would be ignored. The
		// ASSERT macros return without a value, which is why this helper returns void.
		ASSERT_TRUE(host.load_library());
		const auto initialize = host.exported<initialize_function>("VarnhollowProbe_Initialize");
		ASSERT_NE(initialize, nullptr);
		initialize(&host.load_interface, &options);
	}

	// The probe DLL exports the VarnhollowProbe_ functions through which the tests reach the log,
	// the API record and the fatal reports.
	HostOptions probe_options()
	{
		HostOptions options;
		options.plugin = L"VarnhollowProbe.dll";
		return options;
	}
}

TEST(Exports, ExactlyTheNamedEntryPoints)
{
	StandInHost host;
	ASSERT_TRUE(host.load_library());
	auto names = exported_names(host.module());
	// Sorting makes the comparison independent of table order. Whole vectors are compared, so an
	// extra export fails the test as surely as a missing one.
	std::sort(names.begin(), names.end());
	// The host's two, then the three that other plugins call.
	EXPECT_EQ(names, (std::vector<std::string>{ "GetEditorIDCacheInfo", "GetFormEditorID", "GetFormIDByEditorID",
						 "SFSEPlugin_Load", "SFSEPlugin_Version" }));
}

TEST(Exports, ImportsOnlyWindowsSystemLibraries)
{
	StandInHost host;
	ASSERT_TRUE(host.load_library());
	const std::set<std::string> system{ "kernel32.dll", "msvcrt.dll", "user32.dll", "shell32.dll", "ole32.dll", "version.dll",
		"advapi32.dll", "ntdll.dll" };
	// Any library outside the set fails, for instance a compiler runtime DLL that a player might
	// not have installed. EXPECT rather than ASSERT lets one run report every stray import.
	for (const auto& dll : imported_dlls(host.module())) {
		EXPECT_TRUE(system.contains(dll)) << dll;
	}
}

TEST(Exports, VersionRecordFieldByField)
{
	StandInHost host;
	ASSERT_TRUE(host.load_library());
	const auto record = reinterpret_cast<const std::uint8_t*>(host.version_record());
	ASSERT_NE(record, nullptr);

	// Starts as zeros, so each byte not written below is required to be zero in the record too.
	// That covers the rest of both text fields: the first text fills 0x008 to 0x011, and 0x012 to
	// 0x107 must be zero.
	std::array<std::uint8_t, 0x25C> expected{};
	// Copies the value in the machine's little-endian order: 0x02000000 at 0x004 becomes the bytes
	// 00 00 00 02.
	const auto put32 = [&](std::size_t at, std::uint32_t value) { std::memcpy(expected.data() + at, &value, 4); };
	put32(0x000, 1);
	put32(0x004, 0x02000000);
	std::memcpy(expected.data() + 0x008, "Varnhollow", 10);
	std::memcpy(expected.data() + 0x108, "Ostrelin", 8);
	put32(0x208, 4);
	put32(0x20C, 8);
	put32(0x210, 0x010F0D80);

	for (std::size_t at = 0; at < expected.size(); ++at) {
		// Stops at the first byte that differs and prints its offset in hex, which can be matched
		// against the offsets above.
		ASSERT_EQ(record[at], expected[at]) << "byte 0x" << std::hex << at;
	}
}

TEST(Exports, VersionResource)
{
	const auto dll = bin_dir() / L"Varnhollow.dll";
	EXPECT_EQ(version_string(dll, L"FileVersion"), L"2.0.2.0");
	EXPECT_EQ(version_string(dll, L"ProductVersion"), L"2.0.2.0");
	EXPECT_EQ(version_string(dll, L"FileDescription"), L"Varnhollow");
	EXPECT_EQ(version_string(dll, L"InternalName"), L"Varnhollow");
	EXPECT_EQ(version_string(dll, L"ProductName"), L"Varnhollow");
}

TEST(Log, StartsEmptyWithTheStartUpLineInThePattern)
{
	// The old line must be gone after the start. A log opened for appending would hold two lines
	// and fail the size check below.
	write_file(log_path(), "a line from an earlier start of the game\n");
	StandInHost host;
	ASSERT_TRUE(host.load());

	const auto lines = log_lines();
	ASSERT_EQ(lines.size(), 1u);
	// The time and the number in the second brackets change from run to run, so only their shape
	// is checked: the number is padded with blanks to at least five characters. regex_match needs
	// the whole line to fit, so nothing may follow the version.
	const std::regex pattern(R"(\[\d\d:\d\d:\d\d\.\d{3}\] \[[ \d]{5,}\] \[I\] Varnhollow v2\.0\.0\.0)");
	EXPECT_TRUE(std::regex_match(lines[0], pattern)) << lines[0];
	EXPECT_EQ(log_path().parent_path().filename(), L"Logs");
	EXPECT_EQ(log_path().parent_path().parent_path().filename(), L"SFSE");
}

TEST(Log, LevelsAndFlushing)
{
	StandInHost host(probe_options());
	ASSERT_TRUE(host.load());
	const auto log = host.exported<log_function>("VarnhollowProbe_Log");

	log(1, "a debug line");
	log(2, "an info line");
	// On disk as soon as the call returns.
	EXPECT_EQ(log_messages().back(), "an info line");
	log(4, "an error line");
	EXPECT_TRUE(log_lines().back().find("[E] an error line") != std::string::npos);
	// Numbers outside the usable levels, above or below, must be dropped without a line and
	// without a crash.
	log(6, "level six");
	log(255, "level 255");
	log(-1, "level minus one");

	const auto messages = log_messages();
	EXPECT_EQ(count(messages, "a debug line"), 0u);
	EXPECT_EQ(count(messages, "level six"), 0u);
	EXPECT_EQ(count(messages, "level 255"), 0u);
	EXPECT_EQ(count(messages, "level minus one"), 0u);
	// Three lines remain: the start-up line, the info line and the error line.
	EXPECT_EQ(messages.size(), 3u);
}

TEST(Log, NameAndPatternOptions)
{
	// Removed first, so that what is read below was written by this start.
	remove_log("Custom");
	StandInHost host(probe_options());
	SFSE::InitOptions options;
	options.logName = "Custom";
	options.logPattern = "<%L> %v";
	initialize_probe(host, options);
	EXPECT_EQ(log_lines("Custom"), (std::vector<std::string>{ "<I> Varnhollow v2.0.0.0" }));
}

TEST(Log, OffMeansNoFile)
{
	// A file left by an earlier test would make the check below fail.
	remove_log();
	StandInHost host(probe_options());
	SFSE::InitOptions options;
	options.log = false;
	initialize_probe(host, options);
	EXPECT_FALSE(std::filesystem::exists(log_path()));
}

struct InterfaceCase
{
	const char* name;
	int messaging, trampoline, menu, task;
	std::size_t out_of_date_lines;
};

class HostInterfaces : public testing::TestWithParam<InterfaceCase>
{};

TEST_P(HostInterfaces, VersionChecks)
{
	const auto& c = GetParam();
	auto options = probe_options();
	options.messaging_version = c.messaging;
	options.trampoline_version = c.trampoline;
	options.menu_version = c.menu;
	options.task_version = c.task;
	StandInHost host(options);
	ASSERT_TRUE(host.load());

	// One line is expected for each interface newer than the plugin knows. A missing interface
	// adds none: noMenuNoTask expects 0, while allNewer expects 4.
	EXPECT_EQ(count(log_messages(), "interface definition is out of date"), c.out_of_date_lines);
	// Each interface is asked for once and in this order, even when the answer to an earlier one
	// is null or out of date.
	EXPECT_EQ(host.queried_ids, (std::vector<std::uint32_t>{ 1, 2, 3, 4 }));
	// The listener is registered whatever version the messaging interface reports.
	EXPECT_EQ(host.listener_senders, (std::vector<std::string>{ "SFSE" }));

	const auto api = host.exported<const SFSE::Impl::API*()>("VarnhollowProbe_API")();
	// Addresses are compared, so the plugin must keep the host's own objects. A version mismatch
	// is logged, but the pointer is still kept.
	EXPECT_EQ(api->messagingInterface, &host.messaging);
	EXPECT_EQ(api->trampolineInterface, c.trampoline < 0 ? nullptr : &host.trampoline);
	EXPECT_EQ(api->menuInterface, c.menu < 0 ? nullptr : &host.menu);
	EXPECT_EQ(api->taskInterface, c.task < 0 ? nullptr : &host.task);
	EXPECT_EQ(api->pluginHandle, 7u);
	EXPECT_EQ(api->pluginName, "Varnhollow");
	EXPECT_EQ(api->pluginVersion.major, 2);
	EXPECT_EQ(api->pluginVersion.minor, 0);
}

// The values are messaging, trampoline, menu, task and the expected number of lines. The known
// versions are 1, 1, 2, 1; the next four cases raise one of them each and expect one line. The
// name becomes part of the test's name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Versions, HostInterfaces,
	testing::Values(InterfaceCase{ "known", 1, 1, 2, 1, 0 }, InterfaceCase{ "messaging2", 2, 1, 2, 1, 1 },
		InterfaceCase{ "menu3", 1, 1, 3, 1, 1 }, InterfaceCase{ "task2", 1, 1, 2, 2, 1 },
		InterfaceCase{ "trampoline2", 1, 2, 2, 1, 1 }, InterfaceCase{ "allNewer", 2, 2, 3, 2, 4 },
		InterfaceCase{ "noMenuNoTask", 1, 1, -1, -1, 0 }),
	[](const auto& info) { return std::string(info.param.name); });

TEST(HostInterface, RefusedListenerIsLoggedAndLoadStillSucceeds)
{
	HostOptions options;
	options.accept_listener = false;
	StandInHost host(options);
	EXPECT_TRUE(host.load());
	EXPECT_EQ(count(log_messages(), "Failed to register messaging listener for SFSE"), 1u);
	// With the listener refused, the message has nobody to reach, so the log gets no sections.
	host.post_load();
	EXPECT_EQ(count(log_messages(), "[FIXES]"), 0u);
}

TEST(HostInterface, SecondInitializeChangesNothing)
{
	StandInHost host(probe_options());
	ASSERT_TRUE(host.load());
	const auto api = host.exported<const SFSE::Impl::API*()>("VarnhollowProbe_API")();
	const auto lines_before = log_lines();

	// The second host loads no library. Its interface is handed to the DLL already started by the
	// first, with options that differ from those in use, so any effect of the second call would
	// show in the API record, the log or the queried ids.
	StandInHost other(probe_options());
	SFSE::InitOptions options;
	options.logName = "Other";
	options.trampoline = false;
	options.hook = false;
	host.exported<initialize_function>("VarnhollowProbe_Initialize")(&other.load_interface, &options);

	EXPECT_EQ(api->options.logName, nullptr);
	EXPECT_TRUE(api->options.trampoline);
	EXPECT_EQ(api->options.trampolineSize, 56u);
	EXPECT_EQ(api->messagingInterface, &host.messaging);
	// Empty means the second call returned before it asked the new host for anything.
	EXPECT_TRUE(other.queried_ids.empty());
	EXPECT_EQ(log_lines(), lines_before);
}

TEST(PostLoad, OtherMessageTypesDoNothing)
{
	StandInHost host;
	ASSERT_TRUE(host.load());
	for (std::uint32_t type : { 1u, 2u, 7u, 0xFFFFFFFFu }) {
		host.send(type);
	}
	EXPECT_EQ(log_messages(), (std::vector<std::string>{ "Varnhollow v2.0.0.0" }));
	// The settings file is still absent, so none of these messages started the settings work that
	// belongs to post-load.
	EXPECT_FALSE(std::filesystem::exists(host.base_ini_path()));
}

TEST(PostLoad, BannerThenSectionsWithEverySettingOff)
{
	// With every setting off there are no "Installed" lines, so the whole log can be compared,
	// order included.
	HostOptions options;
	options.base_ini =
		"[Fixes]\r\nbCacheEditorIDs = false\r\n[Tweaks]\r\nbGrabWithoutStealing = false\r\nbSkipJailOnPayFine = false\r\n"
		"bDontPickupReadBooks = false\r\nbDisableSpaceshipDockingIMOD = false\r\n";
	StandInHost host(options);
	ASSERT_TRUE(host.load());
	host.post_load();
	EXPECT_EQ(log_messages(), (std::vector<std::string>{ "Varnhollow v2.0.0.0",
								  "********************POST LOAD*********************", "[FIXES]", "[TWEAKS]" }));
}

TEST(PostLoad, ASecondPostLoadMessageChangesNothing)
{
	StandInHost host;
	ASSERT_TRUE(host.load());
	host.post_load();
	const auto lines = log_messages();
	// Makes sure the first message did its work. Without this, two ignored messages would also
	// leave equal logs and pass.
	ASSERT_EQ(count(lines, "[TWEAKS]"), 1u);
	host.post_load();
	EXPECT_EQ(log_messages(), lines);
}

// Fatal reports end the process, so each runs in a child.
VH_SCENARIO(fatal_narrow)
{
	StandInHost host(probe_options());
	host.load();
	host.exported<void(const char*)>("VarnhollowProbe_Fatal")("something broke");
}

// The text goes in as UTF-16 with backslashes and umlauts, which checks both the wide message box
// and the conversion to UTF-8 in the log.
VH_SCENARIO(fatal_wide)
{
	StandInHost host(probe_options());
	host.load();
	host.exported<void(const wchar_t*)>("VarnhollowProbe_FatalWide")(L"Path: C:\\Spiele\\Daten\\\u00e4\u00f6\u00fc.bin");
}

// Reported from code in a header, so the box must name the header and not the source file that
// includes it.
VH_SCENARIO(fatal_from_header)
{
	StandInHost host(probe_options());
	host.load();
	host.exported<void(const char*)>("VarnhollowProbe_FatalFromHeader")("from a header");
}

struct FatalCase
{
	const char* scenario;
	bool wide;
	// Already a regular expression: a dot in the file name must be written escaped.
	std::wstring body_prefix;
	// Plain text, escaped by the test before matching. Only backslashes, dots and parentheses are
	// escaped, so a message with another special character, such as + or ?, needs that set
	// widened.
	std::wstring message;
	std::string logged;
};

class FatalReport : public testing::TestWithParam<FatalCase>
{};

TEST_P(FatalReport, LogsThenShowsTheBoxThenEndsWithCodeOne)
{
	const auto& c = GetParam();
	const auto child = run_scenario(c.scenario);
	EXPECT_EQ(child.exit_code, 1u) << child.output;
	// Exactly one box, which also makes the index below valid.
	ASSERT_EQ(child.boxes.size(), 1u);
	const auto& box = child.boxes[0];
	EXPECT_EQ(box.wide, c.wide);
	EXPECT_EQ(box.type, static_cast<unsigned>(MB_OK));
	EXPECT_TRUE(box.has_caption);
	EXPECT_EQ(box.caption, L"VarnhollowProbe.dll");
	// "{file tail}({line}): {message}"
	const std::wregex body(c.body_prefix + LR"(\(\d+\): )" + std::regex_replace(c.message, std::wregex(LR"([\\.()])"), LR"(\$&)"));
	// The whole text must match, with any digits as the line number, so edits to the probe sources
	// do not break the test.
	EXPECT_TRUE(std::regex_match(box.text, body)) << std::string(box.text.begin(), box.text.end());
	// The critical line was on disk before the box was shown.
	ASSERT_FALSE(box.log_at_box.empty());
	EXPECT_NE(box.log_at_box.find("[C] " + c.logged), std::string::npos) << box.log_at_box;
}

INSTANTIATE_TEST_SUITE_P(Variants, FatalReport,
	testing::Values(FatalCase{ "fatal_narrow", false, L"tests/probe/ProbeShell\\.cpp", L"something broke", "something broke" },
		FatalCase{ "fatal_wide", true, L"tests/probe/ProbeShell\\.cpp", L"Path: C:\\Spiele\\Daten\\\u00e4\u00f6\u00fc.bin",
			"Path: C:\\Spiele\\Daten\\\xc3\xa4\xc3\xb6\xc3\xbc.bin" },
		FatalCase{ "fatal_from_header", false, L"ProbeFatal\\.h", L"from a header", "from a header" }),
	[](const auto& info) { return std::string(info.param.scenario); });
