// What an earlier start left beside the base file, met by the next one: the record of a
// rewrite ("Varnhollow.ini.new") is finished only while the file still stands where that
// rewrite left it. A file that someone changed since (the user, a mod manager) stays the
// user's; a record that is empty, cut short, damaged, not the plugin's, a folder or a
// link is never used, and no link is followed to remove or move what it leads to. And
// the base file while the plugin reads and writes it: no one else can write it between.

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FileTimes.h"
#include "Host.h"
#include "Log.h"
#include "PostLoadLines.h"
#include "Scenario.h"
#include "SettingsFolder.h"
#include "SettingsMerge.h"
#include "SettingsRewrite.h"

using namespace vh::test;
namespace fs = std::filesystem;

namespace
{
	const std::string base_name = "Data/SFSE/Plugins/Varnhollow.ini";
	const std::string record_name = "Data/SFSE/Plugins/Varnhollow.ini.new";
	const std::string jail_line = "\tInstalled JustPayFine";
	const std::string docking_line = "\tInstalled DisableSpaceshipDockingIMOD";

	// The user's file, without the docking key, and what the plugin's rewrite makes of it.
	const std::string users_file = "; kept by my mod manager\r\n[Fixes]\r\nbCacheEditorIDs = On\r\n[Tweaks]\r\n"
								   "bGrabWithoutStealing = no ; I like stealing\r\nbSkipJailOnPayFine = true\r\n"
								   "bDontPickupReadBooks = true\r\n";
	const std::string users_file_rewritten = users_file +
		"\r\n;Disables the docking sequence imagespace modifier\r\nbDisableSpaceshipDockingIMOD = true\r\n";
	// What a start that stopped during that rewrite left beside the file.
	const std::string leftover_record = SettingsRewrite::record(users_file, users_file_rewritten);

	std::string replaced(std::string text, const std::string& from, const std::string& to)
	{
		const auto at = text.find(from);
		EXPECT_NE(at, std::string::npos) << from;
		return at == std::string::npos ? text : text.replace(at, from.size(), to);
	}

	bool has_line(const std::vector<std::string>& lines, const std::string& line)
	{
		return std::find(lines.begin(), lines.end(), line) != lines.end();
	}

	// The warnings of a start, the lines before "[FIXES]".
	std::vector<std::string> warnings(const std::vector<std::string>& lines)
	{
		return { lines.begin(), std::find(lines.begin(), lines.end(), "[FIXES]") };
	}

	fs::path record_of(const fs::path& base) { return base.wstring() + L".new"; }
	fs::path set_aside_of(const fs::path& base) { return base.wstring() + L".new.unused"; }

	using settings_test::make_old;
	using settings_test::write_time;

	class Held
	{
	public:
		Held(const fs::path& path, DWORD share)
			: _handle(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, 0, nullptr))
		{
			EXPECT_NE(_handle, INVALID_HANDLE_VALUE) << path << " error " << ::GetLastError();
		}
		~Held() { release(); }
		Held(const Held&) = delete;
		Held& operator=(const Held&) = delete;
		void release()
		{
			if (_handle != INVALID_HANDLE_VALUE) {
				::CloseHandle(_handle);
				_handle = INVALID_HANDLE_VALUE;
			}
		}

	private:
		HANDLE _handle;
	};

	// Where a path leads, as Windows names it (through links), without "\\?\".
	std::string final_name(const fs::path& path)
	{
		const HANDLE file = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
			OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
		wchar_t name[1024]{};
		const DWORD length = ::GetFinalPathNameByHandleW(file, name, 1024, 0);
		::CloseHandle(file);
		std::wstring wide(name, length);
		if (wide.starts_with(L"\\\\?\\")) {
			wide = wide.substr(4);
		}
		return std::string(wide.begin(), wide.end());
	}
}

// ---- a record whose file has changed since --------------------------------------------

enum class Since
{
	users_edit,          // the user saved the file after the start that stopped
	users_edit_of_new,   // the rewrite was written, the record not yet removed, then the user saved
	manager_replaced,    // a mod manager put its own copy in place
	removed,             // the file was deleted
};

struct SinceCase
{
	const char* name;
	Since since;
	std::optional<std::string> file;    // what the base file holds when the game starts
	std::optional<std::string> after;   // what it holds after; empty: as it was, bytes and time
	bool jail_installed;
	std::string what;                   // what the warning says of the file
};

class SettingsRecordChangedSince : public testing::TestWithParam<SinceCase>
{};

TEST_P(SettingsRecordChangedSince, TheUsersFileWinsAndTheRecordGoes)
{
	const auto& c = GetParam();
	HostOptions options;
	options.base_ini = c.file;
	const auto game = laid_out_game(options);
	const auto base = base_ini_of(game);
	write_file(record_of(base), leftover_record);
	if (c.file) {
		make_old(base);
	}
	const auto before = write_time(base);

	const auto lines = start_in_child(game);
	EXPECT_EQ(warnings(lines), (std::vector<std::string>{ base_name + ": " + record_name +
															", a rewrite that an earlier start did not finish, was not used: the file " +
															c.what + "; " + record_name + " was removed" }));
	EXPECT_EQ(has_line(lines, jail_line), c.jail_installed);
	EXPECT_TRUE(has_line(lines, docking_line));
	if (c.after) {
		EXPECT_EQ(read_file(base), *c.after);
	} else {
		EXPECT_EQ(read_file(base), *c.file);
		EXPECT_EQ(write_time(base), before) << "the user's file was written";
	}
	EXPECT_FALSE(fs::exists(record_of(base)));
	EXPECT_FALSE(fs::exists(set_aside_of(base)));

	// The next start has nothing to say and leaves the file alone.
	const auto next = start_in_child(game);
	EXPECT_TRUE(warnings(next).empty()) << testing::PrintToString(next);
	EXPECT_EQ(has_line(next, jail_line), c.jail_installed);
}

namespace
{
	const std::string no_jail = "bSkipJailOnPayFine = false ; no jail for me";
	const std::string users_edit = replaced(users_file, "bSkipJailOnPayFine = true", no_jail);
	const std::string changed_since = "has changed since, and its own lines stay as they are";

	std::string shipped_file()
	{
		Settings settings;
		return SettingsMerge::read_base(settings, std::nullopt).value_or("");
	}
}

INSTANTIATE_TEST_SUITE_P(Since, SettingsRecordChangedSince,
	testing::Values(
		// Every line of the user's own stays; the key it lacks is added, as at any start.
		SinceCase{ "users_edit", Since::users_edit, users_edit, replaced(users_file_rewritten, "bSkipJailOnPayFine = true", no_jail),
			false, changed_since },
		SinceCase{ "users_edit_of_the_new_text", Since::users_edit_of_new,
			replaced(users_file_rewritten, "bSkipJailOnPayFine = true", no_jail), std::nullopt, false, changed_since },
		SinceCase{ "mod_manager_replaced_it", Since::manager_replaced, shipped_file(), std::nullopt, true, changed_since },
		SinceCase{ "removed", Since::removed, std::nullopt, shipped_file(), true, "was removed" }),
	[](const testing::TestParamInfo<SinceCase>& info) { return std::string(info.param.name); });

// ---- a record that is no record of the plugin's ---------------------------------------

enum class Bad
{
	empty,
	cut_short,
	garbage,
	plain_text,   // the new text alone, as an older build of the plugin left it
	lost_a_line,  // a well-formed record whose new text lacks one of the user's lines
	folder,
	link,         // a symbolic link to a file elsewhere, which holds a well-formed record
	unreadable,   // held open by another program that shares nothing
	doubled,      // well-formed, but its new text is no rewrite of the plugin's: the old text twice over
};

struct BadCase
{
	const char* name;
	Bad bad;
	std::string why;   // what the warning says of it
};

class SettingsBadRecord : public testing::TestWithParam<BadCase>
{};

namespace
{
	// Bytes of no meaning, NUL bytes among them, the same at every run.
	std::string garbage_bytes()
	{
		std::string bytes;
		std::uint32_t state = 0x2545F491;
		for (int i = 0; i < 3000; ++i) {
			state ^= state << 13;
			state ^= state >> 17;
			state ^= state << 5;
			bytes.push_back(static_cast<char>(state));
		}
		return bytes;
	}
}

TEST_P(SettingsBadRecord, IsNeverUsedAndNothingElseIsTouched)
{
	const auto& c = GetParam();
	HostOptions options;
	options.base_ini = users_file;
	const auto game = laid_out_game(options);
	const auto base = base_ini_of(game);
	const auto record = record_of(base);
	const auto elsewhere = fresh_dir(L"vh-elsewhere") / L"precious.ini";

	std::optional<std::string> bytes;
	switch (c.bad) {
	case Bad::empty:
		bytes = "";
		break;
	case Bad::cut_short:
		bytes = leftover_record.substr(0, leftover_record.size() - 7);
		break;
	case Bad::garbage:
		bytes = garbage_bytes();
		break;
	case Bad::plain_text:
		bytes = users_file_rewritten;
		break;
	case Bad::lost_a_line:
		bytes = SettingsRewrite::record(users_file, replaced(users_file_rewritten, "; kept by my mod manager\r\n", ""));
		break;
	case Bad::folder:
		write_file(record / L"inside.txt", "mine");
		break;
	case Bad::link:
		write_file(elsewhere, leftover_record);
		make_old(elsewhere);
		ASSERT_TRUE(make_symlink(record, elsewhere));
		break;
	case Bad::unreadable:
		bytes = leftover_record;
		break;
	case Bad::doubled:
		bytes = SettingsRewrite::record(users_file, users_file + users_file_rewritten);
		break;
	}
	if (bytes) {
		write_file(record, *bytes);
	}
	make_old(base);
	const auto base_time = write_time(base);
	const auto elsewhere_time = write_time(elsewhere);

	std::optional<Held> held;
	if (c.bad == Bad::unreadable) {
		held.emplace(record, 0);
	}
	const auto lines = start_in_child(game);
	held.reset();

	const bool stays = c.bad == Bad::link || c.bad == Bad::unreadable;
	std::string warning = base_name + ": " + record_name + " was not used: " + c.why;
	if (c.bad == Bad::link) {
		warning += final_name(elsewhere) + "; it is left where it is, since moving it could move the file it leads to: "
										   "remove it yourself. The file is not rewritten while it is there";
	} else if (c.bad == Bad::unreadable) {
		// Without the record the file could be a write cut short: it is not read now.
		warning = base_name + ": " + record_name + c.why;
	} else {
		warning += "; it is set aside as " + record_name + ".unused";
	}
	EXPECT_EQ(warnings(lines), std::vector<std::string>{ warning });
	EXPECT_TRUE(has_line(lines, jail_line));
	EXPECT_EQ(has_line(lines, "\tInstalled GrabWithoutStealing"), c.bad == Bad::unreadable)
		<< "the values are the user's file's, or the defaults while it cannot be judged";

	if (stays) {
		EXPECT_EQ(read_file(base), users_file);
		EXPECT_EQ(write_time(base), base_time) << "the file is left for a start that can set the record aside";
	} else {
		// Set aside where the user can look at it; the file gets what it lacks, as at any start.
		EXPECT_EQ(read_file(base), users_file_rewritten);
		EXPECT_FALSE(fs::exists(record));
		if (c.bad == Bad::folder) {
			EXPECT_EQ(read_file(set_aside_of(base) / L"inside.txt"), "mine");
		} else {
			EXPECT_EQ(read_file(set_aside_of(base)), *bytes);
		}
	}
	if (c.bad == Bad::link) {
		EXPECT_TRUE(is_unix_symlink(record)) << "the link is where it was";
		EXPECT_EQ(read_file(elsewhere), leftover_record) << "the file the link leads to is never touched";
		EXPECT_EQ(write_time(elsewhere), elsewhere_time);
		EXPECT_FALSE(fs::exists(set_aside_of(base)));
	}
	if (c.bad == Bad::unreadable) {
		EXPECT_EQ(read_file(record), leftover_record);
	}
}

INSTANTIATE_TEST_SUITE_P(Records, SettingsBadRecord,
	testing::Values(BadCase{ "empty", Bad::empty, "it is empty" },
		BadCase{ "cut_short", Bad::cut_short, "it is not a complete record of a rewrite (cut short or damaged)" },
		BadCase{ "garbage", Bad::garbage, "it is not a complete record of a rewrite (cut short or damaged)" },
		BadCase{ "plain_text", Bad::plain_text, "it is not a complete record of a rewrite (cut short or damaged)" },
		BadCase{ "lost_a_line", Bad::lost_a_line, "it does not hold every line of the file it was made from" },
		BadCase{ "folder", Bad::folder, "it is a folder" }, BadCase{ "link", Bad::link, "it is a link to " },
		BadCase{ "doubled", Bad::doubled, "it is not the rewrite that Varnhollow makes of the text it starts from" },
		BadCase{ "unreadable", Bad::unreadable,
			", the record of a rewrite that an earlier start did not finish, could not be read (Windows error 32: "
			"Sharing violation), so the file may be half-written: its settings are not read this start and the "
			"defaults apply; the file is finished or kept as it is at a later start, once " +
				record_name + " can be read" }),
	[](const testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

TEST(SettingsBadRecord, AnUnfinishedNewTextThatIsALinkIsLeftAndWhatItLeadsToIsNeverTouched)
{
	HostOptions options;
	options.base_ini = users_file;
	const auto game = laid_out_game(options);
	const auto base = base_ini_of(game);
	const auto staging = fs::path(base.wstring() + L".tmp");
	const auto elsewhere = fresh_dir(L"vh-elsewhere") / L"precious.ini";
	write_file(elsewhere, "my own text\r\n");
	make_old(elsewhere);
	const auto elsewhere_time = write_time(elsewhere);
	ASSERT_TRUE(make_symlink(staging, elsewhere));

	const auto lines = start_in_child(game);
	EXPECT_EQ(warnings(lines), (std::vector<std::string>{ base_name + ": " + base_name + ".tmp is left where it is: it is a link to " +
															final_name(elsewhere) +
															"; the file is not rewritten while it is there" }));
	EXPECT_EQ(read_file(base), users_file);
	EXPECT_TRUE(is_unix_symlink(staging));
	EXPECT_EQ(read_file(elsewhere), "my own text\r\n");
	EXPECT_EQ(write_time(elsewhere), elsewhere_time);
}

// A ".new" that is the base file itself under a second name: the log says what to do.
TEST(SettingsBadRecord, AHardLinkToTheFileItselfIsNamedWithHowToRemoveIt)
{
	HostOptions options;
	options.base_ini = users_file;
	const auto game = laid_out_game(options);
	const auto base = base_ini_of(game);
	const auto record = record_of(base);
	ASSERT_TRUE(::CreateHardLinkW(record.c_str(), base.c_str(), nullptr)) << ::GetLastError();

	auto lines = start_in_child(game);
	EXPECT_EQ(warnings(lines),
		(std::vector<std::string>{ base_name + ": " + record_name + " is a second name (a hard link) of " + base_name +
								   " itself, not a record of a rewrite: delete " + record_name + " (" + base_name +
								   " keeps its text); the file is not rewritten while it is there" }));
	EXPECT_EQ(read_file(base), users_file);
	EXPECT_FALSE(has_line(lines, "\tInstalled GrabWithoutStealing")) << "the user's values apply";

	// Done as it says, the next start rewrites the file as at any start.
	ASSERT_TRUE(::DeleteFileW(record.c_str()));
	lines = start_in_child(game);
	EXPECT_EQ(warnings(lines), std::vector<std::string>{});
	EXPECT_EQ(read_file(base), users_file_rewritten);
}

// A record whose rewrite was finished is marked so; when it cannot be removed, a later
// edit of the file is the user's, even one that looks like a write cut short.
TEST(SettingsStuckRecord, OnceFinishedItNeverTakesBackWhatTheUserRemoved)
{
	HostOptions options;
	const auto half = users_file_rewritten.substr(0, users_file_rewritten.size() - 20);
	options.base_ini = half;
	const auto game = laid_out_game(options);
	const auto base = base_ini_of(game);
	const auto record = record_of(base);
	write_file(record, leftover_record);

	// An indexer holds the record for reading and writing and does not share its removal.
	Held held(record, FILE_SHARE_READ | FILE_SHARE_WRITE);
	auto lines = start_in_child(game);
	ASSERT_EQ(warnings(lines).size(), 1u) << testing::PrintToString(lines);
	EXPECT_TRUE(warnings(lines).front().starts_with(base_name + ": finished the rewrite that an earlier start left, but "))
		<< warnings(lines).front();
	EXPECT_EQ(read_file(base), users_file_rewritten);
	EXPECT_TRUE(read_file(record).starts_with("Varnhollow settings written\n")) << "marked as finished";

	// The user takes the added key out again, which leaves what a cut-short write would.
	write_file(base, half);
	lines = start_in_child(game);
	EXPECT_EQ(read_file(base), half) << "the user's file stays as the user left it";
	ASSERT_EQ(warnings(lines).size(), 1u) << testing::PrintToString(lines);
	EXPECT_TRUE(warnings(lines).front().starts_with(base_name + ": " + record_name +
													", a rewrite that an earlier start did not finish, was not used: the file " +
													changed_since))
		<< warnings(lines).front();
	held.release();
}

// ---- a record that cannot be removed --------------------------------------------------

enum class Stuck
{
	not_begun,   // the file still holds the bytes the rewrite started from
	cut_short,   // the file was written part-way
};

class SettingsStuckRecord : public testing::TestWithParam<Stuck>
{};

TEST_P(SettingsStuckRecord, IsNamedAndNeverWrittenOverTheUsersFile)
{
	const bool cut_short = GetParam() == Stuck::cut_short;
	HostOptions options;
	// Written part-way: past the user's bytes, into the added key.
	options.base_ini = cut_short ? users_file_rewritten.substr(0, users_file_rewritten.size() - 20) : users_file;
	const auto game = laid_out_game(options);
	const auto base = base_ini_of(game);
	const auto record = record_of(base);
	write_file(record, leftover_record);
	const std::string stuck = record_name +
							  " could not be removed (Windows error 32: Sharing violation); it never overwrites a file that "
							  "has changed since, and no rewrite is made while it is there";

	// Another program holds the record open and does not share its removal.
	Held held(record, FILE_SHARE_READ);
	auto lines = start_in_child(game);
	if (cut_short) {
		// The file is the rewrite's own, half-written: it is finished.
		EXPECT_EQ(warnings(lines),
			(std::vector<std::string>{ base_name + ": finished the rewrite that an earlier start left, but " + stuck }));
		EXPECT_EQ(read_file(base), users_file_rewritten);
	} else {
		EXPECT_EQ(warnings(lines),
			(std::vector<std::string>{ base_name + ": " + record_name + ", left by an earlier start, is not used: " + stuck }));
		EXPECT_EQ(read_file(base), users_file);
	}
	EXPECT_TRUE(has_line(lines, jail_line));

	// The user puts an old copy back, the very bytes the rewrite started from, and later
	// saves an edit: the record is written over neither.
	for (const auto& users : { users_file, users_edit }) {
		write_file(base, users);
		lines = start_in_child(game);
		EXPECT_EQ(read_file(base), users);
		EXPECT_EQ(warnings(lines).size(), 1u) << testing::PrintToString(lines);
	}
	EXPECT_FALSE(has_line(lines, jail_line));
	EXPECT_EQ(warnings(lines),
		(std::vector<std::string>{ base_name + ": " + record_name +
								   ", a rewrite that an earlier start did not finish, was not used: the file " +
								   changed_since + "; " + stuck }));
	held.release();

	// Once nothing holds it, it goes, and the file gets what it lacks, as at any start.
	lines = start_in_child(game);
	EXPECT_FALSE(fs::exists(record));
	EXPECT_EQ(read_file(base), replaced(users_file_rewritten, "bSkipJailOnPayFine = true", no_jail));
	EXPECT_FALSE(has_line(lines, jail_line));
}

INSTANTIATE_TEST_SUITE_P(Held, SettingsStuckRecord, testing::Values(Stuck::not_begun, Stuck::cut_short),
	[](const testing::TestParamInfo<Stuck>& info) { return info.param == Stuck::cut_short ? "cut_short" : "not_begun"; });

// ---- others at work on the file while the plugin reads and writes it -------------------

namespace
{
	// The plugin's own ReadFile, through its import table: once the plugin has read the
	// base file to its end, and before it writes it, an editor saves the user's edit in
	// place, another editor saves by putting a new file in its place, and a mod manager
	// deletes it to deploy its own. Each one's Windows error is printed (0: it worked).
	using ReadFileFunction = BOOL WINAPI(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
	ReadFileFunction* real_read_file = nullptr;
	bool others_tried = false;
	fs::path base_being_read;

	bool is_base_file(HANDLE file)
	{
		wchar_t name[1024]{};
		const DWORD length = ::GetFinalPathNameByHandleW(file, name, 1024, 0);
		return length > 0 && length < 1024 && std::wstring_view(name, length).ends_with(L"\\Varnhollow.ini");
	}

	DWORD editor_saves_in_place()
	{
		const HANDLE editor = ::CreateFileW(base_being_read.c_str(), GENERIC_WRITE,
			FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
		if (editor == INVALID_HANDLE_VALUE) {
			return ::GetLastError();
		}
		DWORD written = 0;
		::WriteFile(editor, users_edit.data(), static_cast<DWORD>(users_edit.size()), &written, nullptr);
		::SetEndOfFile(editor);
		::CloseHandle(editor);
		return 0;
	}

	DWORD editor_saves_by_replacing()
	{
		const auto saved = fs::path(base_being_read.wstring() + L".editor");
		write_file(saved, users_edit);
		if (!::MoveFileExW(saved.c_str(), base_being_read.c_str(), MOVEFILE_REPLACE_EXISTING)) {
			const DWORD error = ::GetLastError();
			::DeleteFileW(saved.c_str());
			return error;
		}
		return 0;
	}

	DWORD manager_deletes() { return ::DeleteFileW(base_being_read.c_str()) ? 0 : ::GetLastError(); }

	BOOL WINAPI read_then_let_others_try(HANDLE file, LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED overlapped)
	{
		const BOOL ok = real_read_file(file, buffer, size, read, overlapped);
		if (ok && read != nullptr && *read == 0 && !others_tried && is_base_file(file)) {
			others_tried = true;
			const DWORD in_place = editor_saves_in_place();
			const DWORD replacing = editor_saves_by_replacing();
			const DWORD deleting = manager_deletes();
			std::printf("in place %lu, replacing %lu, deleting %lu\n", in_place, replacing, deleting);
			::SetLastError(ERROR_SUCCESS);
		}
		return ok;
	}
}

VH_SCENARIO(settings_others_write_between_read_and_write)
{
	HostOptions options;
	options.game_dir = argument;
	options.address_library_format = -1;
	StandInHost host(options);
	if (!host.load()) {
		return;
	}
	base_being_read = host.base_ini_path();
	real_read_file = reinterpret_cast<ReadFileFunction*>(
		redirect_import(host.module(), "kernel32.dll", "ReadFile", reinterpret_cast<void*>(&read_then_let_others_try)));
	if (real_read_file == nullptr) {
		std::printf("the plugin imports no ReadFile\n");
		return;
	}
	host.post_load();
	std::printf("started\n");
}

TEST(SettingsWhileWritten, NoOneCanWriteReplaceOrDeleteTheFileBetweenThePluginsReadAndItsWrite)
{
	HostOptions options;
	options.base_ini = users_file;
	const auto game = laid_out_game(options);
	const auto base = base_ini_of(game);

	remove_log();
	const auto child = run_scenario("settings_others_write_between_read_and_write", game.wstring());
	ASSERT_NE(child.output.find("started"), std::string::npos) << child.output;
	// Each is refused while the plugin holds the file: writing and deleting with a sharing
	// violation, a file put in its place with access denied, as Windows does.
	EXPECT_NE(child.output.find("in place 32, replacing 5, deleting 32"), std::string::npos) << child.output;
	EXPECT_EQ(read_file(base), users_file_rewritten);
	EXPECT_TRUE(warnings(post_load_lines()).empty()) << testing::PrintToString(post_load_lines());

	// The editor saves again once the game has started; the next start reads the edit
	// and keeps it as it is.
	const auto edited = replaced(users_file_rewritten, "bSkipJailOnPayFine = true", no_jail);
	write_file(base, edited);
	const auto lines = start_in_child(game);
	EXPECT_TRUE(warnings(lines).empty()) << testing::PrintToString(lines);
	EXPECT_FALSE(has_line(lines, jail_line));
	EXPECT_EQ(read_file(base), edited);
}
