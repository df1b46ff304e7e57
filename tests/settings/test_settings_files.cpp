// The two INI files as the plugin meets them in a game folder: loaded for real by the
// stand-in host, read and rewritten at the post-load message, with the installs that the
// switches allow. And the base file when it cannot be read or written at that moment:
// the user's file is never emptied, truncated or replaced by defaults, and the plugin
// still starts.

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "FileTimes.h"
#include "Host.h"
#include "Log.h"
#include "PostLoadLines.h"
#include "Utf16Text.h"

using namespace vh::test;
namespace fs = std::filesystem;

namespace
{
	// Each install line begins with a tab, which the log carries under its section heading. The
	// tests compare whole strings, so the tab is part of what must match.
	const std::string cache_line = "\tInstalled editorID cache";
	const std::string jail_line = "\tInstalled JustPayFine";
	const std::string grab_line = "\tInstalled GrabWithoutStealing";
	const std::string books_line = "\tInstalled DontPickupReadBooks";
	const std::string docking_line = "\tInstalled DisableSpaceshipDockingIMOD";

	// Listed in the order the log shows them, since the tests compare the whole vector: a missing,
	// extra or moved line fails, and so does an unexpected warning. The two headings stay even
	// when nothing under them is installed, as the case custom_turns_everything_off expects.
	const std::vector<std::string> everything = { "[FIXES]", cache_line, "[TWEAKS]", jail_line, grab_line,
		books_line, docking_line };

	const std::string new_base_file =
		"\xEF\xBB\xBF"
		"[Fixes]\r\n"
		"\r\n"
		";Load editorIDs for skipped forms\r\n"
		"bCacheEditorIDs = true\r\n"
		"\r\n"
		"\r\n"
		"[Tweaks]\r\n"
		"\r\n"
		";Grabbing items won't count as stealing\r\n"
		"bGrabWithoutStealing = true\r\n"
		"\r\n"
		";Don't go to jail when paying fines\r\n"
		"bSkipJailOnPayFine = true\r\n"
		"\r\n"
		";Don't pick up books you read unless they're quest items/skill books/can be sold\r\n"
		"bDontPickupReadBooks = true\r\n"
		"\r\n"
		";Disables the docking sequence imagespace modifier\r\n"
		"bDisableSpaceshipDockingIMOD = true\r\n";

	// What the plugin writes when there is no base file: the keys under a comment that
	// says where players change their settings, and which words a value may be.
	const std::string created_base_file =
		"\xEF\xBB\xBF"
		"; Change your settings in Varnhollow_Custom.ini, not in Varnhollow.ini: Varnhollow.ini\r\n"
		"; belongs to Varnhollow and your mod manager, which replaces it at every update.\r\n"
		"; Create Varnhollow_Custom.ini beside this file with only the keys you change, under\r\n"
		"; their sections; its values override the ones here.\r\n"
		"; Each value is one of true, false, 1, 0, yes, no, on, off, in any letter case.\r\n"
		"\r\n"
		"\r\n" +
		new_base_file.substr(3);

	// Works on its own copy, so calls can be nested to take out several lines while the shared
	// list stays whole. A line that is not there changes nothing, so a misspelt one would go
	// unnoticed here and show up only as a failed comparison.
	std::vector<std::string> without(std::vector<std::string> lines, const std::string& line)
	{
		lines.erase(std::remove(lines.begin(), lines.end(), line), lines.end());
		return lines;
	}

	// Puts a warning ahead of "[FIXES]", because the plugin logs what it has to say about the
	// files before it reports the installs.
	std::vector<std::string> with_first(const std::string& line, std::vector<std::string> lines)
	{
		lines.insert(lines.begin(), line);
		return lines;
	}

	using settings_test::make_old;
	using settings_test::write_time;

	// Every file in the plugin folder except the plugin and the Address Library.
	std::vector<std::wstring> ini_folder_files(const StandInHost& host)
	{
		std::vector<std::wstring> names;
		for (const auto& entry : fs::directory_iterator(host.plugin_dir())) {
			const auto name = entry.path().filename().wstring();
			// Whatever else lies in the folder is kept, so a leftover such as Varnhollow.ini.tmp
			// makes the comparison with the expected names fail.
			if (name != host.options().plugin && name != host.options().address_library_name) {
				names.push_back(name);
			}
		}
		// A directory iterator gives no fixed order, so the names are sorted before they are
		// compared. "Varnhollow.ini" comes before "Varnhollow_Custom.ini" because '.' sorts before
		// '_'; expected lists must follow that.
		std::sort(names.begin(), names.end());
		return names;
	}
}

// The default options lay out neither INI file. The exact comparison of the folder's names also
// shows that creating the base file leaves no temporary file and makes no custom file.
TEST(SettingsFiles, NeitherFileExistsThenTheBaseFileIsCreatedWithEveryKey)
{
	StandInHost host;
	ASSERT_TRUE(host.load());
	EXPECT_FALSE(fs::exists(host.base_ini_path())) << "settings are read at post-load only";
	host.post_load();

	EXPECT_EQ(read_file(host.base_ini_path()), created_base_file);
	EXPECT_FALSE(fs::exists(host.custom_ini_path()));
	EXPECT_EQ(ini_folder_files(host), (std::vector<std::wstring>{ L"Varnhollow.ini" }));
	EXPECT_EQ(post_load_lines(), everything);
}

// The file already holds every key, so there is nothing to add. Equal bytes alone would not prove
// that: a rewrite with the same text would pass, and only the write time gives it away.
TEST(SettingsFiles, ABaseFileThatWouldNotChangeIsLeftUntouched)
{
	HostOptions options;
	options.base_ini = new_base_file;
	StandInHost host(options);
	// Dated after the host has laid the file out and before the plugin loads. The time is then
	// read back rather than assumed, and serves as the value to compare with.
	make_old(host.base_ini_path());
	const auto before = write_time(host.base_ini_path());
	ASSERT_TRUE(host.load());
	host.post_load();

	EXPECT_EQ(read_file(host.base_ini_path()), new_base_file);
	EXPECT_EQ(write_time(host.base_ini_path()), before);
	EXPECT_EQ(post_load_lines(), everything);
}

// The base file lacks four of the five keys, which forces a rewrite and so makes the plugin deal
// with the leftover temporary file.
TEST(SettingsFiles, ALeftoverFromAnInterruptedRewriteIsOverwrittenAndGone)
{
	HostOptions options;
	options.base_ini = "[Fixes]\r\nbCacheEditorIDs = false\r\n";
	StandInHost host(options);
	const auto temporary = fs::path(host.base_ini_path().wstring() + L".tmp");
	// Far longer than the new text, and filled with a character that the settings do not use. If
	// the plugin wrote over the start without cutting the rest off, the tail of '~' would end up
	// in the base file.
	write_file(temporary, std::string(100000, '~'));
	ASSERT_TRUE(host.load());
	host.post_load();

	EXPECT_FALSE(fs::exists(temporary));
	const auto text = read_file(host.base_ini_path());
	// The user's two lines stay first and unchanged, false included; the missing section follows
	// after two empty lines.
	EXPECT_TRUE(text.starts_with("[Fixes]\r\nbCacheEditorIDs = false\r\n\r\n\r\n[Tweaks]\r\n")) << text;
	EXPECT_EQ(text.find('~'), std::string::npos);
	EXPECT_EQ(post_load_lines(), without(everything, cache_line));
}

// ---- the two files together ----------------------------------------------------------

struct FilesCase
{
	// Becomes the last part of the test's name, so it must be unique in the suite and hold only
	// letters, digits and underscores.
	const char* name;
	// Unset means that the file does not exist, while an empty string means a file of no bytes;
	// the case empty_custom_keeps_base depends on the difference.
	std::optional<std::string> base;
	std::optional<std::string> custom;
	std::vector<std::string> lines;      // post-load's lines
	// A case without a base file must set this, since the test otherwise falls back on the base
	// text, which is not there to read.
	std::optional<std::string> written;  // the base file afterwards; empty: as it was
};

class SettingsFilesMerge : public testing::TestWithParam<FilesCase>
{};

// Runs one start with the given pair of files and checks both sides of it: the installs follow the
// merged values, with the custom file winning, while the text on disk shows that the custom values
// are not copied into the base file.
TEST_P(SettingsFilesMerge, SwitchTheInstallsAndRewriteOnlyTheBaseFile)
{
	const auto& c = GetParam();
	HostOptions options;
	options.base_ini = c.base;
	options.custom_ini = c.custom;
	StandInHost host(options);
	std::uint64_t custom_time = 0;
	if (c.custom) {
		make_old(host.custom_ini_path());
		custom_time = write_time(host.custom_ini_path());
	}
	ASSERT_TRUE(host.load());
	host.post_load();

	EXPECT_EQ(post_load_lines(), c.lines);
	ASSERT_TRUE(fs::exists(host.base_ini_path()));
	EXPECT_EQ(read_file(host.base_ini_path()), c.written ? *c.written : *c.base);
	if (c.custom) {
		EXPECT_EQ(read_file(host.custom_ini_path()), *c.custom);
		EXPECT_EQ(write_time(host.custom_ini_path()), custom_time) << "the custom file is never written";
	} else {
		EXPECT_FALSE(fs::exists(host.custom_ini_path()));
	}
	// The full list of names, not just the two files' existence, so that a leftover temporary file
	// fails the case too.
	const std::vector<std::wstring> expected = c.custom
		? std::vector<std::wstring>{ L"Varnhollow.ini", L"Varnhollow_Custom.ini" }
		: std::vector<std::wstring>{ L"Varnhollow.ini" };
	EXPECT_EQ(ini_folder_files(host), expected);
}

namespace
{
	// Expects the exact text "key = true" in the file and changes its first occurrence: with key
	// bGrabWithoutStealing and value false, "bGrabWithoutStealing = true" becomes
	// "bGrabWithoutStealing = false". If the key is missing, find returns npos and replace throws
	// std::out_of_range.
	std::string with(std::string text, const std::string& key, const std::string& value)
	{
		const auto from = key + " = true";
		text.replace(text.find(from), from.size(), key + " = " + value);
		return text;
	}

	const std::string tweaks_then_cache_off = "[Tweaks]\r\nbGrabWithoutStealing = false\r\n[Fixes]\r\nbCacheEditorIDs = false\r\n";

	// UTF-16 as some tools save it: no byte-order mark, two bytes a character.
	std::string unmarked_utf16(const std::string& ascii, bool big_endian)
	{
		return utf16(ascii, big_endian).substr(2);
	}

	// Turns each key off with a different spelling (0, no, off, false, OFF), so one case covers
	// all the words for false and a change of letter case.
	const std::string all_off_custom = "[Fixes]\r\nbCacheEditorIDs = 0\r\n[Tweaks]\r\nbGrabWithoutStealing = no\r\n"
									   "bSkipJailOnPayFine = off\r\nbDontPickupReadBooks = false\r\n"
									   "bDisableSpaceshipDockingIMOD = OFF\r\n";
}

INSTANTIATE_TEST_SUITE_P(Files, SettingsFilesMerge,
	testing::Values(
		FilesCase{ "base_turns_jail_off_with_no", "[Tweaks]\nbSkipJailOnPayFine = no\n", std::nullopt,
			without(everything, jail_line),
			"[Tweaks]\n"
			"bSkipJailOnPayFine = no\n"
			"\n"
			";Grabbing items won't count as stealing\n"
			"bGrabWithoutStealing = true\n"
			"\n"
			";Don't pick up books you read unless they're quest items/skill books/can be sold\n"
			"bDontPickupReadBooks = true\n"
			"\n"
			";Disables the docking sequence imagespace modifier\n"
			"bDisableSpaceshipDockingIMOD = true\n"
			"\n"
			"\n"
			"[Fixes]\n"
			"\n"
			";Load editorIDs for skipped forms\n"
			"bCacheEditorIDs = true\n" },
		FilesCase{ "custom_wins_and_base_keeps_false", with(new_base_file, "bGrabWithoutStealing", "false"),
			"[Tweaks]\r\nbGrabWithoutStealing = true\r\n", everything, std::nullopt },
		FilesCase{ "custom_turns_everything_off", std::nullopt, all_off_custom, { "[FIXES]", "[TWEAKS]" },
			created_base_file },
		FilesCase{ "other_letter_case_in_both", "[TWEAKS]\r\nbskipjailonpayfine=0\r\n",
			"[tweaks]\r\nBDONTPICKUPREADBOOKS = Off\r\n", without(without(everything, jail_line), books_line),
			"[TWEAKS]\r\n"
			"bskipjailonpayfine=0\r\n"
			"\r\n"
			";Grabbing items won't count as stealing\r\n"
			"bGrabWithoutStealing = true\r\n"
			"\r\n"
			";Don't pick up books you read unless they're quest items/skill books/can be sold\r\n"
			"bDontPickupReadBooks = true\r\n"
			"\r\n"
			";Disables the docking sequence imagespace modifier\r\n"
			"bDisableSpaceshipDockingIMOD = true\r\n"
			"\r\n"
			"\r\n"
			"[Fixes]\r\n"
			"\r\n"
			";Load editorIDs for skipped forms\r\n"
			"bCacheEditorIDs = true\r\n" },
		FilesCase{ "unreadable_custom_value_keeps_base", with(new_base_file, "bCacheEditorIDs", "false"),
			"[Fixes]\r\nbCacheEditorIDs = perhaps\r\n",
			with_first("Data/SFSE/Plugins/Varnhollow_Custom.ini: line 2: bCacheEditorIDs = perhaps is not one of true, "
					   "false, 1, 0, yes, no, on, off; using false",
				without(everything, cache_line)),
			std::nullopt },
		FilesCase{ "empty_custom_keeps_base", with(new_base_file, "bDisableSpaceshipDockingIMOD", "false"), "",
			without(everything, docking_line), std::nullopt },
		FilesCase{ "utf16_base_is_read_and_left_as_it_is", utf16("[Fixes]\r\nbCacheEditorIDs = false\r\n", false),
			std::nullopt,
			with_first("Data/SFSE/Plugins/Varnhollow.ini: not rewritten: it is UTF-16 text, which is read but never written",
				without(everything, cache_line)),
			std::nullopt },
		FilesCase{ "utf16_big_endian_custom_is_read", new_base_file,
			utf16("[Tweaks]\r\nbDontPickupReadBooks = false\r\n", true), without(everything, books_line), std::nullopt },
		FilesCase{ "a_key_in_the_wrong_section_is_named", new_base_file + "\r\n[Fixes]\r\nbSkipJailOnPayFine = false\r\n",
			std::nullopt,
			with_first("Data/SFSE/Plugins/Varnhollow.ini: line 22: bSkipJailOnPayFine is not read under [Fixes]; it belongs "
					   "under [Tweaks]",
				everything),
			std::nullopt },
		// Files an editor or a crash left in another shape: every setting in them counts.
		FilesCase{ "utf16_base_without_a_mark_is_read", unmarked_utf16(tweaks_then_cache_off, false), std::nullopt,
			with_first("Data/SFSE/Plugins/Varnhollow.ini: not rewritten: it is UTF-16 text, which is read but never written",
				without(without(everything, cache_line), grab_line)),
			std::nullopt },
		FilesCase{ "utf16_custom_without_a_mark_is_read", new_base_file, unmarked_utf16(tweaks_then_cache_off, true),
			without(without(everything, cache_line), grab_line), std::nullopt },
		FilesCase{ "nul_byte_on_line_1_of_the_base", std::string("\0", 1) + tweaks_then_cache_off, std::nullopt,
			with_first("Data/SFSE/Plugins/Varnhollow.ini: not rewritten: line 1 holds a NUL byte, which the settings are "
					   "read past, as if it were not there",
				without(without(everything, cache_line), grab_line)),
			std::nullopt },
		FilesCase{ "doubled_mark_keeps_its_sections", "\xEF\xBB\xBF" + with(new_base_file, "bCacheEditorIDs", "false"),
			std::nullopt, without(everything, cache_line), std::nullopt },
		FilesCase{ "doubled_mark_gets_what_it_lacks_under_its_own_section", "\xEF\xBB\xBF\xEF\xBB\xBF[Fixes]\r\nbCacheEditorIDs = false\r\n",
			std::nullopt, without(everything, cache_line),
			"\xEF\xBB\xBF\xEF\xBB\xBF[Fixes]\r\nbCacheEditorIDs = false\r\n" + new_base_file.substr(new_base_file.find("\r\n\r\n[Tweaks]")) },
		// A misspelt key in a section of Varnhollow is named, with the key it is close to;
		// in a section of the user's own it is theirs.
		FilesCase{ "a_misspelt_key_is_named", new_base_file,
			"[Tweaks]\r\nbGrabWithoutStaeling = false\r\n[Mine]\r\nbGrabWithoutStaeling = false\r\n",
			with_first("Data/SFSE/Plugins/Varnhollow_Custom.ini: line 2: bGrabWithoutStaeling is not a setting of "
					   "Varnhollow, so it is not read; did you mean bGrabWithoutStealing?",
				everything),
			std::nullopt },
		FilesCase{ "base_written_with_lf_keeps_its_lines_and_their_ends",
			"\xEF\xBB\xBF[Fixes]\n\n;Load editorIDs for skipped forms\nbCacheEditorIDs = 1\n", std::nullopt, everything,
			"\xEF\xBB\xBF[Fixes]\n\n;Load editorIDs for skipped forms\nbCacheEditorIDs = 1\n\n\n[Tweaks]\n\n"
			";Grabbing items won't count as stealing\nbGrabWithoutStealing = true\n\n"
			";Don't go to jail when paying fines\nbSkipJailOnPayFine = true\n\n"
			";Don't pick up books you read unless they're quest items/skill books/can be sold\nbDontPickupReadBooks = true\n\n"
			";Disables the docking sequence imagespace modifier\nbDisableSpaceshipDockingIMOD = true\n" }),
	[](const testing::TestParamInfo<FilesCase>& info) { return std::string(info.param.name); });

// ---- a base file that cannot be read or written now ------------------------------------

namespace
{
	// The user's own file: a value, an extra key and comments of their own, CR LF and all.
	// A rewrite from defaults would lose all three; a failed one would empty it.
	const std::string users_file = "\xEF\xBB\xBF; my settings\r\n\r\n[Tweaks]\r\n; not in my game\r\n"
								   "bSkipJailOnPayFine = false\r\n[Mine]\r\nmyKey = 42\r\n";

	// Owns one Windows handle and closes it once. INVALID_HANDLE_VALUE stands for holding nothing.
	// Declaring the move operations removes the implicit copies, so two objects cannot close the
	// same handle.
	class Handle
	{
	public:
		explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : _handle(handle) {}
		Handle(Handle&& other) noexcept : _handle(std::exchange(other._handle, INVALID_HANDLE_VALUE)) {}
		~Handle() { close(); }
		Handle& operator=(Handle&& other) noexcept
		{
			// Lets go of the handle held so far, which would otherwise leak when the new one takes
			// its place.
			close();
			_handle = std::exchange(other._handle, INVALID_HANDLE_VALUE);
			return *this;
		}
		// May be called more than once: the value is reset after closing, so the destructor does
		// nothing after an early close.
		void close()
		{
			if (_handle != INVALID_HANDLE_VALUE) {
				::CloseHandle(_handle);
				_handle = INVALID_HANDLE_VALUE;
			}
		}
		HANDLE get() const { return _handle; }

	private:
		HANDLE _handle;
	};

	// Asks for reading and writing, and share says what others may do meanwhile. With 0 a later
	// open for reading fails with error 32; with FILE_SHARE_READ | FILE_SHARE_WRITE it can
	// succeed, but deleting or replacing the file is still refused.
	Handle open(const fs::path& path, DWORD share, DWORD disposition = OPEN_EXISTING)
	{
		Handle file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, disposition,
			FILE_ATTRIBUTE_NORMAL, nullptr));
		EXPECT_NE(file.get(), INVALID_HANDLE_VALUE) << path << " error " << ::GetLastError();
		return file;
	}
}

// The base file held open by another program: what the log says, and what applies.
constexpr const char* held_open =
	"could not be read: another program holds it open (Windows error 32: Sharing violation): close that program. Its "
	"settings are not read this start: every setting is true, the default, unless "
	"Data/SFSE/Plugins/Varnhollow_Custom.ini sets it";

// Each value is set up by one branch of the test's switch and has one row in the table of cases. A
// new value needs both.
enum class Obstacle
{
	locked,            // another program holds it open and shares nothing
	write_shared,      // held open sharing writes only: it cannot be read, but could be emptied
	folder_in_place,   // Varnhollow.ini is a folder
	read_only,         // FILE_ATTRIBUTE_READONLY (Wine would let a rename replace it)
	no_delete_share,   // held open for reading and writing by another program, which may write it
	temporary_locked,  // a leftover Varnhollow.ini.tmp that nobody may open
	folder_missing,    // no Data/SFSE/Plugins under the current folder
};

struct ObstacleCase
{
	const char* name;
	Obstacle obstacle;
	// The user's file sets bSkipJailOnPayFine to false, so true here means that the JustPayFine
	// line must be missing from the log.
	bool values_apply;     // the file could be read, so its values count
	// The text after the base file's path and colon, which the test puts in front.
	const char* warning;   // what the log says of it
};

class SettingsFilesObstacle : public testing::TestWithParam<ObstacleCase>
{};

// Sets up one obstacle, runs a start against it, removes it and then checks the log and the files.
// The custom file turns one install off in every case, which shows that trouble with the base file
// does not keep the custom one from being read.
TEST_P(SettingsFilesObstacle, TheUsersFileStaysWholeAndThePluginStillStarts)
{
	const auto& c = GetParam();
	HostOptions options;
	// No file is laid out here, because a folder has to take its name.
	if (c.obstacle != Obstacle::folder_in_place) {
		options.base_ini = users_file;
	}
	options.custom_ini = "[Tweaks]\r\nbDontPickupReadBooks = false\r\n";
	StandInHost host(options);
	const auto base = host.base_ini_path();
	const auto temporary = fs::path(base.wstring() + L".tmp");

	if (c.obstacle != Obstacle::folder_in_place) {
		make_old(base);
	}
	// Taken before the obstacle is set up. For folder_in_place nothing exists yet, so this is 0
	// and is not compared later.
	const auto before = write_time(base);

	// Declared outside the switch so that the handle stays open through loading and post-load.
	Handle held;
	fs::path other_game;
	switch (c.obstacle) {
	case Obstacle::locked:
		held = open(base, 0);
		break;
	case Obstacle::write_shared:
		held = open(base, FILE_SHARE_WRITE);
		break;
	case Obstacle::folder_in_place:
		// Makes the folder with the INI file's name and another inside it; the inner one shows
		// afterwards that the folder was neither removed nor replaced.
		fs::create_directories(base / L"inside");
		break;
	case Obstacle::read_only:
		ASSERT_TRUE(::SetFileAttributesW(base.c_str(), FILE_ATTRIBUTE_READONLY));
		break;
	case Obstacle::no_delete_share:
		held = open(base, FILE_SHARE_READ | FILE_SHARE_WRITE);
		break;
	case Obstacle::temporary_locked:
		// CREATE_NEW both makes the temporary file and holds it, sharing nothing, so the plugin
		// can read the base file but cannot prepare its new text.
		held = open(temporary, 0, CREATE_NEW);
		break;
	case Obstacle::folder_missing:
		other_game = fresh_dir(L"vh-elsewhere");
		break;
	}

	ASSERT_TRUE(host.load());
	if (!other_game.empty()) {
		// The game starts from a folder without Data/SFSE/Plugins; its INI paths lead nowhere.
		ASSERT_TRUE(::SetCurrentDirectoryW(other_game.c_str()));
	}
	host.post_load();
	// Released before the checks, since read_file could not open a file that is still held without
	// sharing.
	held.close();

	// The plugin started; the base file's values count only when it could be read, and
	// the custom file's only when it could be found.
	auto expected = c.obstacle == Obstacle::folder_missing ? everything : without(everything, books_line);
	// For no_delete_share this leaves "[FIXES]", the cache line, "[TWEAKS]", the grab line and the
	// docking line.
	if (c.values_apply) {
		expected = without(expected, jail_line);
	}
	EXPECT_EQ(post_load_lines(), with_first(std::string("Data/SFSE/Plugins/Varnhollow.ini: ") + c.warning, expected));

	if (c.obstacle == Obstacle::folder_in_place) {
		EXPECT_TRUE(fs::is_directory(base / L"inside"));
	} else {
		EXPECT_EQ(read_file(base), users_file);
		EXPECT_EQ(write_time(base), before);
	}
	// Compares two truths: the temporary file must exist when the test itself made it, and must be
	// gone otherwise.
	EXPECT_EQ(fs::exists(temporary), c.obstacle == Obstacle::temporary_locked) << "nothing is left behind";
	if (!other_game.empty()) {
		EXPECT_TRUE(fs::is_empty(other_game)) << "no folder or file is made where the game starts";
	}
	EXPECT_EQ(read_file(host.custom_ini_path()), *options.custom_ini);
	// The attribute must survive too: the plugin may not clear it to get its rewrite through.
	if (c.obstacle == Obstacle::read_only) {
		EXPECT_TRUE(::GetFileAttributesW(base.c_str()) & FILE_ATTRIBUTE_READONLY);
	}
}

INSTANTIATE_TEST_SUITE_P(Obstacles, SettingsFilesObstacle,
	testing::Values(
		ObstacleCase{ "locked", Obstacle::locked, false, held_open },
		ObstacleCase{ "write_shared", Obstacle::write_shared, false, held_open },
		ObstacleCase{ "folder_in_place", Obstacle::folder_in_place, false,
			"could not be read: it is a folder, not a file: remove the folder, or put the file in its place. Its "
			"settings are not read this start: every setting is true, the default, unless "
			"Data/SFSE/Plugins/Varnhollow_Custom.ini sets it" },
		ObstacleCase{ "read_only", Obstacle::read_only, true, "not rewritten: it is read-only" },
		ObstacleCase{ "no_delete_share", Obstacle::no_delete_share, true,
			"not rewritten: Windows error 32: Sharing violation." },
		ObstacleCase{ "temporary_locked", Obstacle::temporary_locked, true,
			"not rewritten: Windows error 32: Sharing violation." },
		ObstacleCase{ "folder_missing", Obstacle::folder_missing, false,
			"could not be created: Windows error 3: Path not found." }),
	[](const testing::TestParamInfo<ObstacleCase>& info) { return std::string(info.param.name); });

TEST(SettingsFiles, ACustomFileHeldByAnotherProgramIsNamedAndTheBaseValuesApply)
{
	HostOptions options;
	options.base_ini = new_base_file;
	options.custom_ini = "[Tweaks]\r\nbGrabWithoutStealing = false\r\n";
	StandInHost host(options);
	const HANDLE held = ::CreateFileW(host.custom_ini_path().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
		OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
	ASSERT_NE(held, INVALID_HANDLE_VALUE);
	ASSERT_TRUE(host.load());
	host.post_load();
	::CloseHandle(held);

	EXPECT_EQ(post_load_lines(),
		with_first("Data/SFSE/Plugins/Varnhollow_Custom.ini: could not be read: another program holds it open (Windows "
				   "error 32: Sharing violation): close that program. Its settings are not read this start: the values "
				   "of Data/SFSE/Plugins/Varnhollow.ini apply",
			everything));
	EXPECT_EQ(read_file(host.base_ini_path()), new_base_file);
}

// A file the plugin reads, but whose rewrite would be larger than what it reads of a
// settings file, is left as it is: writing it would lose every setting at the next start.
TEST(SettingsFiles, ABaseFileWhoseRewriteWouldPassTheReadLimitIsNotRewritten)
{
	constexpr std::size_t limit = 16u << 20;
	std::string base = "[Fixes]\r\nbCacheEditorIDs = false\r\n; ";
	base += std::string(limit - 200 - base.size(), '~');
	base += "\r\n";
	HostOptions options;
	options.base_ini = base;
	StandInHost host(options);
	ASSERT_TRUE(host.load());
	host.post_load();

	const auto lines = post_load_lines();
	ASSERT_FALSE(lines.empty());
	EXPECT_TRUE(lines.front().starts_with("Data/SFSE/Plugins/Varnhollow.ini: not rewritten: the new text would be "))
		<< lines.front();
	EXPECT_TRUE(lines.front().ends_with(" bytes, more than the 16777216 bytes that Varnhollow reads of a settings file"))
		<< lines.front();
	EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), without(everything, cache_line));
	EXPECT_EQ(read_file(host.base_ini_path()), base);
}
