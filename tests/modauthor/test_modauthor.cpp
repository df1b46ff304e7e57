// Another plugin, built on include/Varnhollow/EditorID.h alone (OtherPlugin.dll), loaded
// into the stand-in game next to Varnhollow: it reads the editor IDs that the game set
// through a hooked slot 78, gets "" for anything unknown, and gets "" (not a crash)
// when Varnhollow is absent or its cache is off. Each case runs in a child process, as
// every start of the game loads each plugin once.

#include <cstring>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "FormTables.h"
#include "Host.h"
#include "Scenario.h"
#include "StringPool.h"

using namespace vh::test;

namespace
{
	using EditorIDFunction = const char*(std::uint32_t);
	using FoundFunction = bool();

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
		std::size_t at = 0;
		while (at < output.size()) {
			auto end = output.find('\n', at);
			if (end == std::string::npos) {
				end = output.size();
			}
			auto line = output.substr(at, end - at);
			if (!line.empty() && line.back() == '\r') {
				line.pop_back();
			}
			if (const auto tab = line.find('\t'); tab != std::string::npos) {
				values[line.substr(0, tab)] = line.substr(tab + 1);
			}
			at = end + 1;
		}
		return values;
	}

	// OtherPlugin.dll copied into `folder` and loaded, as SFSE loads every plugin there.
	HMODULE load_other_plugin(const std::filesystem::path& folder)
	{
		const auto copy = folder / L"OtherPlugin.dll";
		std::filesystem::create_directories(folder);
		std::filesystem::copy_file(bin_dir() / L"OtherPlugin.dll", copy, std::filesystem::copy_options::overwrite_existing);
		return ::LoadLibraryW(copy.c_str());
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
	form_tables::call_set(table, &form, "VH_OtherPluginSees");
	const char* seen = editor_id(form_id);
	report("text", shown(seen));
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
	report("text", shown(other_export<EditorIDFunction>(other, "OtherPlugin_EditorID")(form_id)));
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
