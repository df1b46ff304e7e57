// The base file as mod managers deploy it, by hard link or symbolic link to their own
// copy, and a rewrite that an earlier start left half-done. The plugin writes the same
// file in place, so the links, attributes and permissions stay and the user's later
// edits still reach the game; it never leaves the file empty, half-written or lost.

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Host.h"
#include "Log.h"
#include "PostLoadLines.h"
#include "Scenario.h"
#include "SettingsFolder.h"
#include "SettingsRewrite.h"

using namespace vh::test;
namespace fs = std::filesystem;

namespace
{
	bool has_line(const std::vector<std::string>& lines, const std::string& line)
	{
		return std::find(lines.begin(), lines.end(), line) != lines.end();
	}

	// The user's file: their comment, a value of their own spelling, no docking key.
	const std::string users_file = "; kept by my mod manager\r\n[Fixes]\r\nbCacheEditorIDs = On\r\n[Tweaks]\r\n"
								   "bGrabWithoutStealing = no ; I like stealing\r\nbSkipJailOnPayFine = true\r\n"
								   "bDontPickupReadBooks = true\r\n";
	const std::string docking_added = "\r\n;Disables the docking sequence imagespace modifier\r\n"
									  "bDisableSpaceshipDockingIMOD = true\r\n";
	const std::string users_file_rewritten = users_file + docking_added;

	DWORD link_count(const fs::path& path)
	{
		const HANDLE file = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
			OPEN_EXISTING, 0, nullptr);
		BY_HANDLE_FILE_INFORMATION info{};
		::GetFileInformationByHandle(file, &info);
		::CloseHandle(file);
		return info.nNumberOfLinks;
	}

	fs::path staging_of(const fs::path& base) { return base.wstring() + L".tmp"; }
	fs::path committed_of(const fs::path& base) { return base.wstring() + L".new"; }

	// What the plugin keeps beside the base file while it writes it: the record of the
	// rewrite, from the user's bytes to the new ones.
	std::string record_of(const std::string& from, const std::string& to) { return SettingsRewrite::record(from, to); }
}

VH_SCENARIO(settings_rewrite_in_game)
{
	// The game folder is laid out already; write nothing more into it than the plugin does.
	HostOptions options;
	options.game_dir = argument;
	options.address_library_format = -1;
	StandInHost host(options);
	host.load();
	host.post_load();
	std::printf("started\n");
}

// ---- links -------------------------------------------------------------------------------

enum class Link
{
	hard,
	symbolic,
};

class SettingsLinks : public testing::TestWithParam<Link>
{};

TEST_P(SettingsLinks, TheManagersCopyIsRewrittenAndLaterEditsStillReachTheGame)
{
	const auto managers = fresh_dir(L"vh-manager") / L"Varnhollow.ini";
	write_file(managers, users_file);
	ASSERT_EQ(run_shell("chmod 640 " + quoted(managers)), 0);
	ASSERT_FALSE(has_mode(managers, "644")) << "a failing check fails";
	ASSERT_TRUE(::SetFileAttributesW(managers.c_str(), FILE_ATTRIBUTE_HIDDEN));

	const auto game = laid_out_game();
	const auto base = base_ini_of(game);
	if (GetParam() == Link::hard) {
		ASSERT_TRUE(::CreateHardLinkW(base.c_str(), managers.c_str(), nullptr)) << ::GetLastError();
	} else {
		ASSERT_TRUE(make_symlink(base, managers));
	}

	auto lines = start_in_child(game);
	EXPECT_EQ(read_file(managers), users_file_rewritten);
	EXPECT_EQ(read_file(base), users_file_rewritten);
	EXPECT_EQ(lines.front(), "[FIXES]") << "nothing to warn of";
	EXPECT_FALSE(has_line(lines, "\tInstalled GrabWithoutStealing"));
	EXPECT_TRUE(has_line(lines, "\tInstalled DisableSpaceshipDockingIMOD"));
	if (GetParam() == Link::hard) {
		EXPECT_EQ(link_count(base), 2u);
	} else {
		EXPECT_TRUE(is_unix_symlink(base));
	}
	EXPECT_TRUE(has_mode(managers, "640"));
	EXPECT_TRUE(::GetFileAttributesW(managers.c_str()) & FILE_ATTRIBUTE_HIDDEN);
	EXPECT_FALSE(fs::exists(staging_of(base)));
	EXPECT_FALSE(fs::exists(committed_of(base)));

	// The user turns docking off in the manager's copy; the next start sees it.
	auto edited = users_file_rewritten;
	edited.replace(edited.find("bDisableSpaceshipDockingIMOD = true"), 35, "bDisableSpaceshipDockingIMOD = false");
	write_file(managers, edited);

	lines = start_in_child(game);
	EXPECT_FALSE(has_line(lines, "\tInstalled DisableSpaceshipDockingIMOD"));
	EXPECT_TRUE(has_line(lines, "\tInstalled JustPayFine"));
	EXPECT_EQ(read_file(managers), edited);
	EXPECT_EQ(read_file(base), edited);
}

INSTANTIATE_TEST_SUITE_P(Links, SettingsLinks, testing::Values(Link::hard, Link::symbolic),
	[](const testing::TestParamInfo<Link>& info) { return info.param == Link::hard ? "hard" : "symbolic"; });

// ---- a rewrite that an earlier start left half-done ----------------------------------------

enum class Stopped
{
	filling_staging,      // "<name>.tmp" half-written; the base file untouched
	staging_complete,     // "<name>.tmp" complete but not yet renamed
	before_base_write,    // "<name>.new" complete; the base file untouched
	during_base_write,    // "<name>.new" complete; the base file half-written
	before_cleanup,       // "<name>.new" complete; the base file complete
};

struct StoppedCase
{
	const char* name;
	Stopped stopped;
};

class SettingsInterrupted : public testing::TestWithParam<StoppedCase>
{};

TEST_P(SettingsInterrupted, TheNextStartFinishesOrUndoesIt)
{
	HostOptions options;
	options.base_ini = users_file;
	StandInHost host(options);
	const auto base = host.base_ini_path();
	// Written part-way: past the user's bytes, into the added key (the new text begins
	// with them).
	const auto half = users_file_rewritten.substr(0, users_file_rewritten.size() - 20);
	const auto record = record_of(users_file, users_file_rewritten);

	switch (GetParam().stopped) {
	case Stopped::filling_staging:
		write_file(staging_of(base), record.substr(0, record.size() / 2));
		break;
	case Stopped::staging_complete:
		write_file(staging_of(base), record);
		break;
	case Stopped::before_base_write:
		write_file(committed_of(base), record);
		break;
	case Stopped::during_base_write:
		write_file(committed_of(base), record);
		write_file(base, half);
		break;
	case Stopped::before_cleanup:
		write_file(committed_of(base), record);
		write_file(base, users_file_rewritten);
		break;
	}
	// Deployed by hard link: what finishes the rewrite must write through it too.
	const auto managers = fresh_dir(L"vh-manager") / L"Varnhollow.ini";
	ASSERT_TRUE(::CreateHardLinkW(managers.c_str(), base.c_str(), nullptr)) << ::GetLastError();
	remove_log();
	ASSERT_TRUE(host.load());
	host.post_load();

	EXPECT_EQ(read_file(base), users_file_rewritten);
	EXPECT_EQ(read_file(managers), users_file_rewritten);
	EXPECT_FALSE(fs::exists(staging_of(base)));
	EXPECT_FALSE(fs::exists(committed_of(base)));
	const auto lines = post_load_lines();
	EXPECT_EQ(lines.front(), "[FIXES]") << "nothing to warn of";
	EXPECT_FALSE(has_line(lines, "\tInstalled GrabWithoutStealing"));
}

INSTANTIATE_TEST_SUITE_P(Stages, SettingsInterrupted,
	testing::Values(StoppedCase{ "filling_staging", Stopped::filling_staging },
		StoppedCase{ "staging_complete", Stopped::staging_complete },
		StoppedCase{ "before_base_write", Stopped::before_base_write },
		StoppedCase{ "during_base_write", Stopped::during_base_write },
		StoppedCase{ "before_cleanup", Stopped::before_cleanup }),
	[](const testing::TestParamInfo<StoppedCase>& info) { return std::string(info.param.name); });

TEST(SettingsInterrupted, AHalfDoneRewriteThatCannotBeFinishedNowIsReadFromItsCompleteText)
{
	HostOptions options;
	// Written part-way: past the user's bytes, into the added key.
	const auto half_written = users_file_rewritten.substr(0, users_file_rewritten.size() - 20);
	options.base_ini = half_written;
	const auto game = laid_out_game(options);
	const auto base = base_ini_of(game);
	const auto record = record_of(users_file, users_file_rewritten);
	write_file(committed_of(base), record);

	// Another program holds the base file open for writing, as an editor may: the plugin
	// can read it but not write it.
	HANDLE held = ::CreateFileW(base.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
		OPEN_EXISTING, 0, nullptr);
	ASSERT_NE(held, INVALID_HANDLE_VALUE);
	auto lines = start_in_child(game);
	::CloseHandle(held);

	ASSERT_FALSE(lines.empty());
	EXPECT_EQ(lines.front(),
		"Data/SFSE/Plugins/Varnhollow.ini: an earlier rewrite could not be finished: Windows error 32: Sharing violation.");
	EXPECT_FALSE(has_line(lines, "\tInstalled GrabWithoutStealing")) << "the values are the complete text's";
	EXPECT_EQ(read_file(base), half_written);
	EXPECT_EQ(read_file(committed_of(base)), record);

	// Held so that it cannot even be read: the record cannot be judged, and waits.
	held = ::CreateFileW(base.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
	ASSERT_NE(held, INVALID_HANDLE_VALUE);
	lines = start_in_child(game);
	::CloseHandle(held);
	ASSERT_FALSE(lines.empty());
	EXPECT_EQ(lines.front(), "Data/SFSE/Plugins/Varnhollow.ini: could not be read: another program holds it open (Windows "
							 "error 32: Sharing violation): close that program. Its settings are not read this start: "
							 "every setting is true, the default, unless Data/SFSE/Plugins/Varnhollow_Custom.ini sets it");
	EXPECT_EQ(read_file(base), half_written);
	EXPECT_EQ(read_file(committed_of(base)), record);

	// Once the file is free, the next start finishes the rewrite.
	lines = start_in_child(game);
	EXPECT_EQ(read_file(base), users_file_rewritten);
	EXPECT_FALSE(fs::exists(committed_of(base)));
	EXPECT_EQ(lines.front(), "[FIXES]");
	EXPECT_FALSE(has_line(lines, "\tInstalled GrabWithoutStealing"));
}

// ---- a write into the file itself that fails ------------------------------------------------

namespace
{
	// The plugin's own WriteFile, through its import table: once the complete new text
	// stands beside the base file, the next `failures_left` writes each put all but their
	// last byte down and then fail as on a full disk.
	using WriteFileFunction = BOOL WINAPI(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
	WriteFileFunction* real_write_file = nullptr;
	fs::path committed_file;
	int failures_left = 0;

	BOOL WINAPI failing_write_file(HANDLE file, LPCVOID bytes, DWORD size, LPDWORD written, LPOVERLAPPED overlapped)
	{
		if (failures_left > 0 && fs::exists(committed_file)) {
			--failures_left;
			DWORD most = 0;
			real_write_file(file, bytes, size > 0 ? size - 1 : 0, &most, overlapped);
			if (written != nullptr) {
				*written = 0;
			}
			::SetLastError(ERROR_DISK_FULL);
			return FALSE;
		}
		return real_write_file(file, bytes, size, written, overlapped);
	}

	// The user's file with [Tweaks] first: the docking key goes in the middle of the file,
	// so a part-written file differs from both the old text and the new.
	const std::string tweaks_first_tweaks = "; kept by my mod manager\r\n[Tweaks]\r\n"
											"bGrabWithoutStealing = no ; I like stealing\r\nbSkipJailOnPayFine = true\r\n"
											"bDontPickupReadBooks = true\r\n";
	const std::string tweaks_first_fixes = "[Fixes]\r\nbCacheEditorIDs = On\r\n";
	const std::string tweaks_first_file = tweaks_first_tweaks + tweaks_first_fixes;
	const std::string tweaks_first_rewritten = tweaks_first_tweaks + docking_added + tweaks_first_fixes;

	// One start of the game in a folder laid out already, with the plugin's writes into
	// its base file failing `failures` times.
	void start_with_failing_writes(const std::wstring& game, int failures)
	{
		HostOptions options;
		options.game_dir = game;
		options.address_library_format = -1;
		StandInHost host(options);
		if (!host.load()) {
			return;
		}
		committed_file = committed_of(host.base_ini_path());
		failures_left = failures;
		real_write_file = reinterpret_cast<WriteFileFunction*>(
			redirect_import(host.module(), "kernel32.dll", "WriteFile", reinterpret_cast<void*>(&failing_write_file)));
		if (real_write_file == nullptr) {
			return;
		}
		host.post_load();
		if (failures_left == 0) {
			std::printf("started, every failure used\n");
		}
	}
}

VH_SCENARIO(settings_in_place_write_fails_once)
{
	start_with_failing_writes(argument, 1);
}

VH_SCENARIO(settings_in_place_write_fails_twice)
{
	start_with_failing_writes(argument, 2);
}

class SettingsWriteFails : public testing::TestWithParam<int>
{};

TEST_P(SettingsWriteFails, TheUsersFileIsPutBackOrFinishedAtTheNextStart)
{
	const int failures = GetParam();
	HostOptions options;
	options.base_ini = tweaks_first_file;
	const auto game = laid_out_game(options);
	const auto base = base_ini_of(game);

	remove_log();
	const auto child = run_scenario(
		failures == 1 ? "settings_in_place_write_fails_once" : "settings_in_place_write_fails_twice", game.wstring());
	ASSERT_NE(child.output.find("started, every failure used"), std::string::npos) << child.output;
	const auto lines = post_load_lines();
	ASSERT_FALSE(lines.empty());
	EXPECT_TRUE(lines.front().starts_with("Data/SFSE/Plugins/Varnhollow.ini: not rewritten: Windows error 112: "))
		<< lines.front();
	EXPECT_FALSE(fs::exists(staging_of(base)));
	EXPECT_TRUE(has_line(lines, "\tInstalled DisableSpaceshipDockingIMOD")) << "the default stands in for the missing key";
	if (failures == 1) {
		// The old bytes went back over the part-written file.
		EXPECT_EQ(read_file(base), tweaks_first_file);
		EXPECT_FALSE(fs::exists(committed_of(base)));
		EXPECT_EQ(lines.front().find("next start"), std::string::npos) << lines.front();
	} else {
		// Putting them back failed too: the complete new text waits beside the file, and
		// the log says so.
		EXPECT_NE(read_file(base), tweaks_first_file);
		EXPECT_NE(read_file(base), tweaks_first_rewritten);
		EXPECT_EQ(read_file(committed_of(base)), record_of(tweaks_first_file, tweaks_first_rewritten));
		EXPECT_TRUE(lines.front().ends_with(" The next start finishes the rewrite from Data/SFSE/Plugins/Varnhollow.ini.new."))
			<< lines.front();
	}

	// The next start, with writes that work, leaves the rewritten file and nothing beside it.
	const auto next = start_in_child(game);
	EXPECT_EQ(read_file(base), tweaks_first_rewritten);
	EXPECT_FALSE(fs::exists(staging_of(base)));
	EXPECT_FALSE(fs::exists(committed_of(base)));
	ASSERT_FALSE(next.empty());
	EXPECT_EQ(next.front(), "[FIXES]");
}

INSTANTIATE_TEST_SUITE_P(InPlace, SettingsWriteFails, testing::Values(1, 2),
	[](const testing::TestParamInfo<int>& info) { return info.param == 1 ? "put_back" : "put_back_fails_too"; });

// ---- a disk that fills up, a process that dies mid-write ------------------------------------

namespace
{
	// Runs the scenario in a child whose files may not grow past `limit` bytes, as on a
	// disk that is full: Linux stops the write there and ends the process, or, when it
	// is to survive, fails the write (the signal is ignored, and stays ignored in it).
	int run_with_file_limit(const fs::path& game, std::size_t limit, bool survive)
	{
		wchar_t self[MAX_PATH * 4];
		::GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
		const auto folder = game.string();
		return run_shell(std::string(survive ? "trap '' XFSZ; " : "") + "prlimit --fsize=" + std::to_string(limit) + " /usr/lib/wine/wine64 " + quoted(self) +
						 " --vh-scenario settings_rewrite_in_game '" + folder + "'");
	}
}

class SettingsFull : public testing::TestWithParam<bool>
{};

TEST_P(SettingsFull, AWriteStoppedByAFullDiskLeavesTheUsersFileWhole)
{
	const bool survive = GetParam();
	// A file long enough that half its new text is more than the log holds by then.
	const std::string long_file = "; " + std::string(3000, '~') + "\r\n" + users_file;
	const std::string long_file_rewritten = long_file + docking_added;
	HostOptions options;
	options.base_ini = long_file;
	const auto game = laid_out_game(options);
	const auto base = base_ini_of(game);

	remove_log();
	const int status = run_with_file_limit(game, long_file_rewritten.size() / 2, survive);
	EXPECT_EQ(read_file(base), long_file) << "the user's file is as it was";
	EXPECT_FALSE(fs::exists(committed_of(base)));
	if (survive) {
		// The write failed, the new text went, and the log says why.
		EXPECT_EQ(status, 0);
		EXPECT_FALSE(fs::exists(staging_of(base)));
		const auto lines = post_load_lines();
		ASSERT_FALSE(lines.empty());
		EXPECT_TRUE(lines.front().starts_with("Data/SFSE/Plugins/Varnhollow.ini: not rewritten: Windows error "))
			<< lines.front();
	} else {
		// Linux ended the child while it wrote the new text beside the file.
		EXPECT_NE(status, 0);
		EXPECT_TRUE(fs::exists(staging_of(base))) << "the child was stopped part-way";
		EXPECT_LT(read_file(staging_of(base)).size(), long_file_rewritten.size());
	}

	// The next start, with room to write, cleans up and rewrites.
	const auto lines = start_in_child(game);
	EXPECT_EQ(read_file(base), long_file_rewritten);
	EXPECT_FALSE(fs::exists(staging_of(base)));
	EXPECT_FALSE(fs::exists(committed_of(base)));
	EXPECT_EQ(lines.front(), "[FIXES]");
}

INSTANTIATE_TEST_SUITE_P(Disk, SettingsFull, testing::Values(false, true),
	[](const testing::TestParamInfo<bool>& info) { return info.param ? "write_fails" : "process_ends"; });
