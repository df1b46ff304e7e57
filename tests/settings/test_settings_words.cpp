// The words a setting may be, as the plugin meets them in a game folder's INI files: true,
// false, 1, 0, yes, no, on and off in any letter case; anything else is said in the log
// with the key, the value and the value used instead. And a file that repeats one
// mistake a great many times: the log says it a few times, then counts the rest.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Host.h"
#include "Log.h"
#include "PostLoadLines.h"
#include "SettingsMerge.h"

using namespace vh::test;
namespace fs = std::filesystem;

namespace
{
	const std::string grab_line = "\tInstalled GrabWithoutStealing";

	bool has_line(const std::vector<std::string>& lines, const std::string& line)
	{
		return std::find(lines.begin(), lines.end(), line) != lines.end();
	}

	std::vector<std::string> warnings(const std::vector<std::string>& lines)
	{
		return { lines.begin(), std::find(lines.begin(), lines.end(), "[FIXES]") };
	}

	// The file a release ships, which holds every key set to true.
	std::string shipped_file()
	{
		Settings settings;
		return SettingsMerge::read_base(settings, std::nullopt).value_or("");
	}
}

struct WordCase
{
	const char* name;
	std::string value;   // of bGrabWithoutStealing in the custom file
	bool installed;
	std::string warning;   // empty: none
};

class SettingsWords : public testing::TestWithParam<WordCase>
{};

TEST_P(SettingsWords, OnlyTheSettingWordsCountAndAnyOtherIsNamed)
{
	const auto& c = GetParam();
	HostOptions options;
	options.base_ini = shipped_file();
	options.custom_ini = "[Tweaks]\r\nbGrabWithoutStealing = " + c.value + "\r\n";
	StandInHost host(options);
	remove_log();
	ASSERT_TRUE(host.load());
	host.post_load();

	const auto lines = post_load_lines();
	EXPECT_EQ(has_line(lines, grab_line), c.installed);
	const auto expected = c.warning.empty()
		? std::vector<std::string>{}
		: std::vector<std::string>{ "Data/SFSE/Plugins/Varnhollow_Custom.ini: line 2: " + c.warning };
	EXPECT_EQ(warnings(lines), expected);
	EXPECT_EQ(read_file(host.base_ini_path()), *options.base_ini);
}

INSTANTIATE_TEST_SUITE_P(Custom, SettingsWords,
	testing::Values(WordCase{ "false", "false", false, "" }, WordCase{ "FALSE", "FALSE", false, "" },
		WordCase{ "zero", "0", false, "" }, WordCase{ "no", "No", false, "" }, WordCase{ "off", "oFF", false, "" },
		WordCase{ "true", "True", true, "" }, WordCase{ "one", "1", true, "" }, WordCase{ "yes", "YES", true, "" },
		WordCase{ "on", "on", true, "" }, WordCase{ "with_a_note", "off ; I like stealing", false, "" },
		// Once read by their first letters: nope as false, yellow as true, disabled not at all.
		WordCase{ "nope", "nope", true,
			"bGrabWithoutStealing = nope is not one of true, false, 1, 0, yes, no, on, off; using true" },
		WordCase{ "yellow", "yellow", true,
			"bGrabWithoutStealing = yellow is not one of true, false, 1, 0, yes, no, on, off; using true" },
		WordCase{ "disabled", "disabled", true,
			"bGrabWithoutStealing = disabled is not one of true, false, 1, 0, yes, no, on, off; using true" },
		WordCase{ "f", "f", true, "bGrabWithoutStealing = f is not one of true, false, 1, 0, yes, no, on, off; using true" },
		WordCase{ "nothing", "", true,
			"bGrabWithoutStealing has no value, and needs one of true, false, 1, 0, yes, no, on, off; using true" }),
	[](const testing::TestParamInfo<WordCase>& info) { return std::string(info.param.name); });

TEST(SettingsWords, AnUnknownWordInTheBaseFileIsNamedAndReplacedByTheValueUsed)
{
	HostOptions options;
	std::string base = shipped_file();
	base.replace(base.find("bSkipJailOnPayFine = true"), 25, "bSkipJailOnPayFine = nope");
	options.base_ini = base;
	StandInHost host(options);
	remove_log();
	ASSERT_TRUE(host.load());
	host.post_load();

	const auto lines = post_load_lines();
	EXPECT_EQ(warnings(lines), (std::vector<std::string>{ "Data/SFSE/Plugins/Varnhollow.ini: line 20: bSkipJailOnPayFine = "
														  "nope is not one of true, false, 1, 0, yes, no, on, off; using "
														  "true" }));
	EXPECT_TRUE(has_line(lines, "\tInstalled JustPayFine"));
	EXPECT_EQ(read_file(host.base_ini_path()), shipped_file());
}

TEST(SettingsFlood, ALineRepeatedAMillionTimesIsSaidTenTimesThenCounted)
{
	// 700,000 lines that start with a key but have no "=", as in a file a tool broke.
	std::string custom = "[Fixes]\r\n";
	for (int i = 0; i < 700000; ++i) {
		custom += "bCacheEditorIDs true\r\n";
	}
	HostOptions options;
	options.base_ini = shipped_file();
	options.custom_ini = custom;
	StandInHost host(options);
	remove_log();
	ASSERT_TRUE(host.load());
	host.post_load();

	std::vector<std::string> expected;
	for (int line = 2; line < 12; ++line) {
		expected.push_back("Data/SFSE/Plugins/Varnhollow_Custom.ini: line " + std::to_string(line) +
						   ": \"bCacheEditorIDs true\" is not read: a key needs \"=\" before its value");
	}
	expected.push_back("Data/SFSE/Plugins/Varnhollow_Custom.ini: and 699990 more lines like that, up to line 700001: a "
					   "line that starts with bCacheEditorIDs is not read: a key needs \"=\" before its value");
	const auto lines = post_load_lines();
	EXPECT_EQ(warnings(lines), expected);
	EXPECT_TRUE(has_line(lines, "\tInstalled editorID cache"));
	EXPECT_LT(fs::file_size(log_path()), 8192u) << "the log holds a few lines, not 700,000";
}
