// Another plugin, built on sdk/include/Varnhollow/EditorID.h alone (OtherPlugin.dll), loaded
// into the stand-in game next to Varnhollow: it reads the editor IDs that the game set
// through a hooked slot 78, gets "" for anything unknown, and gets "" (not a crash)
// when Varnhollow is absent or its cache is off. Each case runs in a child process, as
// every start of the game loads each plugin once.

#include <cstring>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <Varnhollow/EditorID.h>

#include "FormTables.h"
#include "Host.h"
#include "Scenario.h"
#include "StringPool.h"
#include "VarnhollowVersion.h"

using namespace vh::test;

namespace
{
	using EditorIDFunction = const char*(std::uint32_t);
	using FormIDFunction = std::uint32_t(const char*);
	using FoundFunction = bool();
	using InfoSizeFunction = std::uint32_t();
	using NamesFunction = const char*();

	// The layout the shipped header gives, filled through its size field.
	struct Info
	{
		std::uint32_t size;
		std::uint32_t enabled;
		std::uint64_t count;
		std::uint16_t version[4];
	};
	using InfoFunction = bool(Info*);

	constexpr std::uint32_t form_id = 0x0001'2345;
	constexpr std::size_t table = 3;   // any hooked form class

	constexpr const char* cache_off_ini =
		"[Fixes]\r\nbCacheEditorIDs = false\r\n[Tweaks]\r\nbGrabWithoutStealing = false\r\nbSkipJailOnPayFine = false\r\n"
		"bDontPickupReadBooks = false\r\nbDisableSpaceshipDockingIMOD = false\r\n";

	void report(std::string_view key, std::string_view value)
	{
		fmt::print("{}\t{}\n", key, value);
	}

	std::string shown(const char* text)
	{
		return text == nullptr ? "(null)" : fmt::format("[{}]", text);
	}

	std::map<std::string, std::string> parse(const std::string& output)
	{
		std::map<std::string, std::string> values;
		for (const auto& line : text_lines(output)) {
			if (const auto tab = line.find('\t'); tab != std::string::npos) {
				values[line.substr(0, tab)] = line.substr(tab + 1);
			}
		}
		return values;
	}

	// OtherPlugin.dll copied into `folder` and loaded, as SFSE loads every plugin there.
	HMODULE load_other_plugin(const std::filesystem::path& folder, const wchar_t* name = L"OtherPlugin.dll")
	{
		const auto copy = folder / name;
		std::filesystem::create_directories(folder);
		std::filesystem::copy_file(bin_dir() / name, copy, std::filesystem::copy_options::overwrite_existing);
		return ::LoadLibraryW(copy.c_str());
	}

	// What GetEditorIDCacheInfo gave for a struct of `size` bytes, its other bytes 0xAB:
	// "false" or "true" and each field, untouched ones as they were.
	std::string info_with_size(InfoFunction* info, std::uint32_t size)
	{
		Info filled;
		std::memset(&filled, 0xAB, sizeof(filled));
		filled.size = size;
		const bool answered = info(&filled);
		return fmt::format("{} size={} enabled={:x} count={:x} version={:x}.{:x}.{:x}.{:x}", answered ? "true" : "false",
			filled.size, filled.enabled, filled.count, filled.version[0], filled.version[1], filled.version[2], filled.version[3]);
	}

	std::string shown_id(std::uint32_t id)
	{
		return fmt::format("{:08X}", id);
	}

	// `length` non-NUL characters that end where the readable memory ends, with one NUL
	// right after them when `terminated` (the last readable byte): a reader that looks
	// one byte past what it may read faults.
	const char* text_at_page_end(std::size_t length, bool terminated)
	{
		constexpr std::size_t page = 4096;
		auto* const memory = static_cast<char*>(::VirtualAlloc(nullptr, 2 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
		DWORD old = 0;
		::VirtualProtect(memory + page, page, PAGE_NOACCESS, &old);
		char* const end = memory + page;
		char* const text = end - length - (terminated ? 1 : 0);
		std::memset(text, 'L', length);
		if (terminated) {
			text[length] = '\0';
		}
		return text;
	}

	template <class F>
	F* other_export(HMODULE module, const char* name)
	{
		return reinterpret_cast<F*>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
	}
}

VH_SCENARIO(other_plugin_next_to_varnhollow)
{
	HostOptions options;
	if (argument == L"cache off") {
		options.base_ini = cache_off_ini;
	}
	StandInHost host(options);
	if (!host.load()) {
		report("varnhollow", "not loaded");
		return;
	}
	host.post_load();

	const HMODULE other = load_other_plugin(host.plugin_dir());
	report("other_plugin", other != nullptr ? "loaded" : "not loaded");
	if (other == nullptr) {
		return;
	}
	const auto editor_id = other_export<EditorIDFunction>(other, "OtherPlugin_EditorID");
	const auto found = other_export<FoundFunction>(other, "OtherPlugin_FoundVarnhollow");
	report("found", found() ? "yes" : "no");

	// The game loads a form of a hooked class and gives it its editor ID through slot 78.
	StandInForm form(form_id);
	const auto info = other_export<InfoFunction>(other, "OtherPlugin_Info");
	report("info_before", info_with_size(info, sizeof(Info)));
	form_tables::call_set(table, &form, "VH_OtherPluginSees");
	const char* seen = editor_id(form_id);
	report("text", shown(seen));
	report("found_all", other_export<FoundFunction>(other, "OtherPlugin_FoundAll")() ? "yes" : "no");

	// A second form with the same name in other letter case, and a name of the longest
	// length the cache finds.
	StandInForm same_name(form_id + 1);
	form_tables::call_set(table + 1, &same_name, "vh_OTHERPLUGINSEES");
	const std::string longest(512, 'L');
	StandInForm longest_form(form_id + 2);
	form_tables::call_set(table, &longest_form, longest.c_str());

	report("second_form_text", shown(editor_id(form_id + 1)));
	const auto form_by_name = other_export<FormIDFunction>(other, "OtherPlugin_FormID");
	const auto exported_by_name = other_export<FormIDFunction>(host.module(), "GetFormIDByEditorID");
	const HMODULE other_c = load_other_plugin(host.plugin_dir(), L"OtherPluginC.dll");
	report("other_plugin_c", other_c != nullptr ? "loaded" : "not loaded");
	const auto form_by_name_c = other_export<FormIDFunction>(other_c, "OtherPluginC_FormID");
	const struct
	{
		const char* key;
		const char* text;
	} names[] = {
		{ "exact", "VH_OtherPluginSees" },
		{ "lower", "vh_otherpluginsees" },
		{ "upper", "VH_OTHERPLUGINSEES" },
		{ "prefix", "VH_OtherPlugin" },
		{ "longer", "VH_OtherPluginSeesMore" },
		{ "second_spelling", "vh_OTHERPLUGINSEES" },
		{ "unknown", "VH_NoSuchForm" },
		{ "empty", "" },
		{ "null", nullptr },
		{ "longest", longest.c_str() },
	};
	for (const auto& name : names) {
		report(fmt::format("by_name_{}", name.key), shown_id(form_by_name(name.text)));
		report(fmt::format("by_name_c_{}", name.key), shown_id(form_by_name_c(name.text)));
	}
	// Nothing past 512 characters is read: text that runs on into memory that cannot be
	// read is answered 0, and the longest name ending on the last readable byte is found.
	report("by_name_past_bound", shown_id(exported_by_name(text_at_page_end(513, false))));
	report("by_name_at_page_end", shown_id(exported_by_name(text_at_page_end(512, true))));
	report("by_name_cpp_past_bound", shown_id(form_by_name(text_at_page_end(513, false))));

	report("info", info_with_size(info, sizeof(Info)));
	report("info_16", info_with_size(info, 16));
	report("info_12", info_with_size(info, 12));
	report("info_8", info_with_size(info, 8));
	report("info_4", info_with_size(info, 4));
	report("info_3", info_with_size(info, 3));
	report("info_0", info_with_size(info, 0));
	report("info_null", info(nullptr) ? "true" : "false");
	report("info_c", info_with_size(other_export<InfoFunction>(other_c, "OtherPluginC_Info"), sizeof(Info)));
	report("text_c", shown(other_export<EditorIDFunction>(other_c, "OtherPluginC_EditorID")(form_id)));
	report("info_size_c", std::to_string(other_export<InfoSizeFunction>(other_c, "OtherPluginC_InfoSize")()));
	report("names_c", other_export<NamesFunction>(other_c, "OtherPluginC_Names")());
	report("found_as_get_proc_address_c",
		other_export<FoundFunction>(other_c, "OtherPluginC_FoundAsGetProcAddressFinds")() ? "yes" : "no");
	for (const char* name : { "OtherPlugin_EditorIDHeaderFirst", "OtherPlugin_EditorIDWindowsFirst" }) {
		report(name, shown(other_export<EditorIDFunction>(other, name)(form_id)));
	}
	report("pooled", seen == StringPool::get().text_address("VH_OtherPluginSees") ? "yes" : "no");
	const auto exported = other_export<EditorIDFunction>(host.module(), "GetFormEditorID");
	report("same_as_export", seen == exported(form_id) ? "yes" : "no");

	// A second editor ID for the same form, then enough new forms to make the cache grow:
	// the first answer stays where it was, with the same text.
	form_tables::call_set(table, &form, "VH_Renamed");
	for (std::uint32_t i = 0; i < 3000; ++i) {
		StandInForm other_form(0x0040'0000 + i);
		form_tables::call_set(i % form_table_count, &other_form, fmt::format("VH_Grown_{}", i).c_str());
	}
	const char* later = editor_id(form_id);
	report("later_same_pointer", later == seen ? "yes" : "no");
	report("first_answer_now", shown(seen));
	report("later_text", shown(later));

	report("unknown", shown(editor_id(0x00AB'CDEF)));
	report("by_name_after_growth", shown_id(form_by_name("VH_OTHERPLUGINSEES")));
	report("by_name_grown", shown_id(form_by_name("vh_grown_2999")));
	report("by_name_renamed", shown_id(form_by_name("VH_Renamed")));
	report("info_after_growth", info_with_size(info, sizeof(Info)));

	// Run-time FormIDs are never cached.
	StandInForm runtime(0xFF00'0010);
	form_tables::call_set(table, &runtime, "VH_RunTimeForm");
	report("runtime", shown(editor_id(0xFF00'0010)));
	std::fflush(stdout);
}

VH_SCENARIO(other_plugin_alone)
{
	const HMODULE other = load_other_plugin(fresh_dir(L"vh-other") / L"Data/SFSE/Plugins");
	report("other_plugin", other != nullptr ? "loaded" : "not loaded");
	if (other == nullptr) {
		return;
	}
	report("found", other_export<FoundFunction>(other, "OtherPlugin_FoundVarnhollow")() ? "yes" : "no");
	report("found_all", other_export<FoundFunction>(other, "OtherPlugin_FoundAll")() ? "yes" : "no");
	report("text", shown(other_export<EditorIDFunction>(other, "OtherPlugin_EditorID")(form_id)));
	report("by_name", shown_id(other_export<FormIDFunction>(other, "OtherPlugin_FormID")("VH_OtherPluginSees")));
	report("info", info_with_size(other_export<InfoFunction>(other, "OtherPlugin_Info"), sizeof(Info)));
	const HMODULE other_c = load_other_plugin(fresh_dir(L"vh-other") / L"Data/SFSE/Plugins", L"OtherPluginC.dll");
	report("other_plugin_c", other_c != nullptr ? "loaded" : "not loaded");
	if (other_c != nullptr) {
		report("text_c", shown(other_export<EditorIDFunction>(other_c, "OtherPluginC_EditorID")(form_id)));
		report("by_name_c", shown_id(other_export<FormIDFunction>(other_c, "OtherPluginC_FormID")("VH_OtherPluginSees")));
		report("info_c", info_with_size(other_export<InfoFunction>(other_c, "OtherPluginC_Info"), sizeof(Info)));
		report("found_as_get_proc_address_c",
			other_export<FoundFunction>(other_c, "OtherPluginC_FoundAsGetProcAddressFinds")() ? "yes" : "no");
	}
	for (const char* name : { "OtherPlugin_EditorIDHeaderFirst", "OtherPlugin_EditorIDWindowsFirst" }) {
		report(name, shown(other_export<EditorIDFunction>(other, name)(form_id)));
	}
	std::fflush(stdout);
}

TEST(ModAuthorHeader, SeesTheEditorIDTheGameSetThroughAHookedSlot)
{
	const auto child = run_scenario("other_plugin_next_to_varnhollow");
	ASSERT_EQ(child.exit_code, 0u) << child.output;
	const auto values = parse(child.output);
	ASSERT_EQ(values.count("other_plugin"), 1u) << child.output;
	EXPECT_EQ(values.at("other_plugin"), "loaded");
	EXPECT_EQ(values.at("found"), "yes");
	EXPECT_EQ(values.at("text"), "[VH_OtherPluginSees]");
	// The same answer whichever order the author's source includes the header and
	// <windows.h> in.
	EXPECT_EQ(values.at("OtherPlugin_EditorIDHeaderFirst"), "[VH_OtherPluginSees]");
	EXPECT_EQ(values.at("OtherPlugin_EditorIDWindowsFirst"), "[VH_OtherPluginSees]");
	// The game's own pooled characters, the very pointer the export hands out.
	EXPECT_EQ(values.at("pooled"), "yes");
	EXPECT_EQ(values.at("same_as_export"), "yes");
	// Valid and unchanged while the plugin is loaded: the first text is kept, and a
	// growing cache does not move or drop it.
	EXPECT_EQ(values.at("later_same_pointer"), "yes");
	EXPECT_EQ(values.at("first_answer_now"), "[VH_OtherPluginSees]");
	EXPECT_EQ(values.at("later_text"), "[VH_OtherPluginSees]");
	// Unknown and run-time FormIDs: the empty string, never null.
	EXPECT_EQ(values.at("unknown"), "[]");
	EXPECT_EQ(values.at("runtime"), "[]");
}

TEST(ModAuthorHeader, GetsEmptyTextWhenTheCacheIsOff)
{
	const auto child = run_scenario("other_plugin_next_to_varnhollow", L"cache off");
	ASSERT_EQ(child.exit_code, 0u) << child.output;
	const auto values = parse(child.output);
	ASSERT_EQ(values.count("text"), 1u) << child.output;
	EXPECT_EQ(values.at("found"), "yes");
	EXPECT_EQ(values.at("text"), "[]");
	EXPECT_EQ(values.at("unknown"), "[]");
}

// Without Varnhollow the other plugin still loads (it has no import of Varnhollow.dll)
// and gets "" back.
TEST(ModAuthorHeader, GetsEmptyTextWhenVarnhollowIsNotLoaded)
{
	const auto child = run_scenario("other_plugin_alone");
	ASSERT_EQ(child.exit_code, 0u) << child.output;
	const auto values = parse(child.output);
	ASSERT_EQ(values.count("other_plugin"), 1u) << child.output;
	EXPECT_EQ(values.at("other_plugin"), "loaded");
	EXPECT_EQ(values.at("found"), "no");
	EXPECT_EQ(values.at("text"), "[]");
	EXPECT_EQ(values.at("OtherPlugin_EditorIDHeaderFirst"), "[]");
	EXPECT_EQ(values.at("OtherPlugin_EditorIDWindowsFirst"), "[]");
}

namespace
{
	struct Expected
	{
		const char* key;
		std::string value;
	};

	void expect_values(const std::map<std::string, std::string>& values, std::initializer_list<Expected> expected,
		const std::string& output)
	{
		for (const auto& e : expected) {
			const auto found = values.find(e.key);
			ASSERT_NE(found, values.end()) << e.key << "\n" << output;
			EXPECT_EQ(found->second, e.value) << e.key;
		}
	}

	std::string version_shown()
	{
		return fmt::format("version={:x}.{:x}.{:x}.0", VARNHOLLOW_VERSION_MAJOR, VARNHOLLOW_VERSION_MINOR, VARNHOLLOW_VERSION_PATCH);
	}

	const std::string untouched_version = "version=abab.abab.abab.abab";
}

// Both languages' plugins, built on the shipped header, ask Varnhollow by editor ID and
// read what its cache holds, through the plugin the stand-in host loaded.
TEST(ModAuthorSdk, FindsFormsByEditorIDAndReadsTheCacheInfoFromCAndCpp)
{
	const auto child = run_scenario("other_plugin_next_to_varnhollow");
	ASSERT_EQ(child.exit_code, 0u) << child.output;
	const auto values = parse(child.output);
	const std::string first = "00012345";
	const std::string none = "00000000";
	const std::string longest = "00012347";
	expect_values(values,
		{
			{ "found_all", "yes" },
			{ "other_plugin_c", "loaded" },
			{ "second_form_text", "[vh_OTHERPLUGINSEES]" },
			// Letter case aside; the first of two forms with one name answers.
			{ "by_name_exact", first },
			{ "by_name_c_exact", first },
			{ "by_name_lower", first },
			{ "by_name_c_lower", first },
			{ "by_name_upper", first },
			{ "by_name_c_upper", first },
			{ "by_name_second_spelling", first },
			{ "by_name_c_second_spelling", first },
			{ "by_name_prefix", none },
			{ "by_name_c_prefix", none },
			{ "by_name_longer", none },
			{ "by_name_c_longer", none },
			{ "by_name_unknown", none },
			{ "by_name_c_unknown", none },
			{ "by_name_empty", none },
			{ "by_name_c_empty", none },
			{ "by_name_null", none },
			{ "by_name_c_null", none },
			{ "by_name_longest", longest },
			{ "by_name_c_longest", longest },
			// Past 512 characters nothing is read (the next byte cannot be).
			{ "by_name_past_bound", none },
			{ "by_name_cpp_past_bound", none },
			{ "by_name_at_page_end", longest },
			// After the cache grew, and for a second text the first one kept out.
			{ "by_name_after_growth", first },
			{ "by_name_grown", "00400BB7" },
			{ "by_name_renamed", none },
			// The struct: every field that fits in its size, never the size itself.
			{ "info_before", "true size=24 enabled=1 count=0 " + version_shown() },
			{ "info", "true size=24 enabled=1 count=3 " + version_shown() },
			{ "info_c", "true size=24 enabled=1 count=3 " + version_shown() },
			{ "info_after_growth", "true size=24 enabled=1 count=bbb " + version_shown() },
			{ "info_16", "true size=16 enabled=1 count=3 " + untouched_version },
			{ "info_12", "true size=12 enabled=1 count=abababababababab " + untouched_version },
			{ "info_8", "true size=8 enabled=1 count=abababababababab " + untouched_version },
			{ "info_4", "true size=4 enabled=abababab count=abababababababab " + untouched_version },
			{ "info_3", "false size=3 enabled=abababab count=abababababababab " + untouched_version },
			{ "info_0", "false size=0 enabled=abababab count=abababababababab " + untouched_version },
			{ "info_null", "false" },
			// The C plugin: the header's names and layout.
			{ "text_c", "[VH_OtherPluginSees]" },
			{ "info_size_c", "24" },
			{ "names_c", "GetFormEditorID,GetFormIDByEditorID,GetEditorIDCacheInfo" },
			{ "found_as_get_proc_address_c", "yes" },
		},
		child.output);
}

TEST(ModAuthorSdk, TheCacheOffAnswersZeroAndSaysItIsOff)
{
	const auto child = run_scenario("other_plugin_next_to_varnhollow", L"cache off");
	ASSERT_EQ(child.exit_code, 0u) << child.output;
	const auto values = parse(child.output);
	expect_values(values,
		{
			{ "found_all", "yes" },
			{ "by_name_exact", "00000000" },
			{ "by_name_c_exact", "00000000" },
			{ "info", "true size=24 enabled=0 count=0 " + version_shown() },
			{ "info_c", "true size=24 enabled=0 count=0 " + version_shown() },
		},
		child.output);
}

TEST(ModAuthorSdk, WithoutVarnhollowBothLanguagesGetZeroAndFalse)
{
	const auto child = run_scenario("other_plugin_alone");
	ASSERT_EQ(child.exit_code, 0u) << child.output;
	const auto values = parse(child.output);
	const std::string untouched = "false size=24 enabled=abababab count=abababababababab " + untouched_version;
	expect_values(values,
		{
			{ "found_all", "no" },
			{ "by_name", "00000000" },
			{ "info", untouched },
			{ "other_plugin_c", "loaded" },
			{ "text_c", "[]" },
			{ "by_name_c", "00000000" },
			{ "info_c", untouched },
			{ "found_as_get_proc_address_c", "yes" },
		},
		child.output);
}

// The header names the release it ships with, so its "since" lines and the changelog's
// entries speak of the same versions.
TEST(ModAuthorSdk, TheHeaderVersionIsThisRelease)
{
	EXPECT_EQ(VARNHOLLOW_SDK_VERSION_MAJOR, VARNHOLLOW_VERSION_MAJOR);
	EXPECT_EQ(VARNHOLLOW_SDK_VERSION_MINOR, VARNHOLLOW_VERSION_MINOR);
	EXPECT_EQ(VARNHOLLOW_SDK_VERSION_PATCH, VARNHOLLOW_VERSION_PATCH);
	EXPECT_EQ(
		VARNHOLLOW_SDK_VERSION, VARNHOLLOW_VERSION_MAJOR * 10000 + VARNHOLLOW_VERSION_MINOR * 100 + VARNHOLLOW_VERSION_PATCH);
}
