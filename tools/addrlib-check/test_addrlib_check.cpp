// The checker as a user runs it: Address Library files written by the tests' writer,
// the tool started as a process from a shell, its output and exit status read back.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "AddressLibraryWriter.h"
#include "ExecutableWriter.h"
#include "Game/Points.h"

namespace
{
	namespace fs = std::filesystem;
	using vh::test::AddressEntry;

	// The result of one process. Every test compares status and searches output, and prints output
	// on failure, because the tool's own text is the only evidence of what went wrong in it.
	struct Run
	{
		// Stays -1 when the process could not be started or did not exit normally. No test expects
		// -1, so such a run fails its status check instead of passing for a real exit status.
		int status = -1;
		std::string output;   // stdout and stderr together
	};

	// Makes one shell word of any text. Inside single quotes the shell interprets nothing, so
	// paths with spaces or dollar signs arrive unchanged, and an empty argument becomes '' and
	// still reaches the tool as an argument.
	std::string quoted(const std::string& arg)
	{
		std::string out = "'";
		for (const char c : arg) {
			// A single quote cannot be escaped inside single quotes, so it closes the string, adds
			// an escaped quote and opens the string again: a'b becomes 'a'\''b'.
			out += c == '\'' ? std::string("'\\''") : std::string(1, c);
		}
		return out + "'";
	}

	Run check_in(const fs::path& folder, const std::vector<std::string>& args);

	Run check(const std::vector<std::string>& args)
	{
		return check_in({}, args);
	}

	// The checker started in `folder` (empty: this program's own folder).
	Run check_in(const fs::path& folder, const std::vector<std::string>& args)
	{
		std::string command = folder.empty() ? std::string() : "cd " + quoted(folder.string()) + " && ";
		command += quoted(VH_ADDRLIB_CHECK);
		for (const auto& arg : args) {
			command += " " + quoted(arg);
		}
		command += " 2>&1";
		Run run;
		FILE* pipe = ::popen(command.c_str(), "r");
		if (pipe == nullptr) {
			return run;
		}
		char buffer[4096];
		for (std::size_t n; (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) {
			run.output.append(buffer, n);
		}
		const int status = ::pclose(pipe);
		run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
		return run;
	}

	// Every ID the plugin uses, with the INI key of each feature that needs it.
	std::map<std::uint64_t, std::set<std::string>> plugin_ids()
	{
		// Keyed by ID, so an ID that several features share is one entry with several INI keys.
		// The size is thus the number of distinct IDs, which the tests compare with the count the
		// tool prints. A new ID in the plugin has to be added here too, or those counts differ.
		std::map<std::uint64_t, std::set<std::string>> ids;
		for (const auto id : Game::EditorID::tables) {
			ids[id].insert("bCacheEditorIDs");
		}
		ids[Game::HostString::make].insert("bCacheEditorIDs");
		ids[Game::HostString::release].insert("bCacheEditorIDs");
		// Game::playerTable is listed here and again for bDontPickupReadBooks below; its set ends
		// up with both keys, and the missing-ID test then expects both on its line.
		for (const auto id : { Game::playerTable, Game::PayFine::directCall.function, Game::PayFine::tailJump.function,
				 Game::PayFine::mayGoToJail }) {
			ids[id].insert("bSkipJailOnPayFine");
		}
		ids[Game::Grab::stealCheckCall.function].insert("bGrabWithoutStealing");
		for (const auto id : { Game::playerTable, Game::PickUp::isQuestItem, Game::PickUp::lock, Game::PickUp::unlock,
				 Game::PickUp::valueQuery, Game::PickUp::releaseForm }) {
			ids[id].insert("bDontPickupReadBooks");
		}
		ids[Game::Docking::modifierCall.function].insert("bDisableSpaceshipDockingIMOD");
		return ids;
	}

	// A realistic file: the plugin's IDs among others it does not use.
	std::vector<AddressEntry> entries_without(std::uint64_t left_out = 0)
	{
		// The default left_out of 0 drops nothing as long as no plugin ID is 0. Only the plugin's
		// IDs are compared with left_out; the filler IDs are always written.
		std::vector<AddressEntry> entries;
		std::uint64_t offset = 0x1000;
		// Filler IDs 1 to 64 take the offsets 0x1040 to 0x2000, since the offset grows by 0x40
		// before each use. They also keep the entry count above 64 in a complete file, different
		// from the plugin's own count.
		for (std::uint64_t id = 1; id <= 64; ++id) {
			entries.push_back({ id, offset += 0x40 });
		}
		// The map iterates in ascending order, so the entries stay sorted by ID after the filler
		// as long as the plugin's IDs are above 64. The offset moves on only for written entries:
		// the first plugin ID gets 0x2040, and dropping one closes the gap.
		for (const auto& [id, features] : plugin_ids()) {
			if (id != left_out) {
				entries.push_back({ id, offset += 0x40 });
			}
		}
		return entries;
	}

	// Gives each test an empty folder of its own and removes it afterwards, so that files can have
	// the exact names the tool judges them by.
	class AddrlibCheck : public testing::Test
	{
	protected:
		void SetUp() override
		{
			const auto* info = testing::UnitTest::GetInstance()->current_test_info();
			// The process ID and the test name keep tests that run at the same time in separate
			// processes out of each other's folders.
			_dir = fs::temp_directory_path() / ("vh-addrlib-check-" + std::to_string(::getpid()) + "-" + info->name());
			// Clears what a run that ended before TearDown may have left under the same name;
			// process IDs are reused.
			fs::remove_all(_dir);
			fs::create_directories(_dir);
		}
		void TearDown() override { fs::remove_all(_dir); }

		// Creates a file in the test's folder and returns its full path, ready to be passed to
		// check(). The name matters, because the tool compares it with the name the plugin would
		// look for.
		std::string write(const std::string& name, const std::vector<std::uint8_t>& bytes)
		{
			const auto path = _dir / name;
			// Opening truncates, so loops can write case after case under one name. The stream
			// closes as the function returns, so the bytes are in the file before the tool starts.
			std::ofstream out(path, std::ios::binary);
			out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
			return path.string();
		}

		fs::path _dir;
	};

	constexpr const char* sfse_name = "versionlib-1-15-216-0.bin";

	// The last line of the output.
	std::string last_line(const std::string& output)
	{
		// Trailing newlines are skipped first, otherwise the last line would be empty. For
		// "a\nb\n", end goes from 4 to 3, the search from index 2 finds the newline at 1, and one
		// character from index 2 is returned: "b".
		auto end = output.size();
		while (end > 0 && output[end - 1] == '\n') {
			--end;
		}
		// The zero check keeps end - 1 from wrapping around on empty output, which gives an empty
		// string. Without a newline the line starts at 0.
		const auto start = output.rfind('\n', end == 0 ? 0 : end - 1);
		return output.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
	}

	// The verdict where the host finds no file for the game's version in its folder.
	std::string host_refuses(const std::string& file)
	{
		return "the host will not load Varnhollow: the game runs without it until you install " + file;
	}

	// A verdict without the game: for a game of the file's own version.
	std::string unknown_game(const std::string& version, const std::string& text, bool file_version = true)
	{
		return "Verdict: the game's version is unknown (give --game with your Starfield.exe); if it is " + version + ", " +
		       (file_version ? "the file's version" : "the version Varnhollow is made for") + ": " + text;
	}
	constexpr const char* f4se_name = "version-1-15-216-0.bin";
}

// Covers the formats 0, 1, 2 and 5 with the same entries, so only the format line and, for format
// 5, the count may differ between the reports.
TEST_F(AddrlibCheck, CompleteFilesOfEveryFormatPass)
{
	const auto entries = entries_without();
	// Built from the test's own list of IDs, so the check also fails when the tool's list has more
	// or fewer IDs than plugin_ids().
	const std::string all = "OK:      all " + std::to_string(plugin_ids().size()) + " IDs that Varnhollow uses resolve";
	const std::string count = "Entries: " + std::to_string(entries.size()) + "\n";

	for (const int format : { 1, 2 }) {
		SCOPED_TRACE(format);
		const auto run = check({ write(sfse_name, vh::test::write_v2(entries, vh::test::game_version, format)) });
		EXPECT_EQ(run.status, 0) << run.output;
		EXPECT_NE(run.output.find("Format:  " + std::to_string(format) + " (packed)\n"), std::string::npos) << run.output;
		EXPECT_NE(run.output.find("Version: 1.15.216.0\n"), std::string::npos) << run.output;
		EXPECT_NE(run.output.find(count), std::string::npos) << run.output;
		EXPECT_NE(run.output.find(all), std::string::npos) << run.output;
		// The file name, the file's version and the default loader agree here, so there is nothing
		// for a note to say.
		EXPECT_EQ(run.output.find("Note:"), std::string::npos) << run.output;
	}

	// Format 5 is indexed by ID: its count is the highest ID plus one.
	const auto direct = check({ write(sfse_name, vh::test::write_v5(entries)) });
	EXPECT_EQ(direct.status, 0) << direct.output;
	EXPECT_NE(direct.output.find("Format:  5 (direct table)\n"), std::string::npos) << direct.output;
	EXPECT_NE(direct.output.find(all), std::string::npos) << direct.output;

	// Needs both the option and the "version-" name: a format 0 file starts with its entry count
	// and does not say what it is.
	const auto sorted = check({ "--f4se", write(f4se_name, vh::test::write_v0(entries)) });
	EXPECT_EQ(sorted.status, 0) << sorted.output;
	EXPECT_NE(sorted.output.find("Format:  0 (sorted table)\n"), std::string::npos) << sorted.output;
	EXPECT_NE(sorted.output.find(count), std::string::npos) << sorted.output;
	EXPECT_NE(sorted.output.find(all), std::string::npos) << sorted.output;
}

// Dropping any one ID the plugin uses fails the check and names that ID alone, with the
// feature or features that need it: the checker's list misses none of them.
TEST_F(AddrlibCheck, EachMissingIdIsNamedWithItsFeatures)
{
	for (const auto& [id, features] : plugin_ids()) {
		SCOPED_TRACE(id);
		const auto run = check({ write(sfse_name, vh::test::write_v2(entries_without(id))) });
		// Status 1 means a readable file that lacks IDs, as opposed to 2 for a refused file. The
		// assertion ends the test at the first wrong ID instead of repeating the failure for the
		// rest.
		ASSERT_EQ(run.status, 1) << run.output;
		EXPECT_NE(run.output.find("Missing: 1 of the " + std::to_string(plugin_ids().size())), std::string::npos)
			<< run.output;
		const auto line_start = run.output.find("  ID " + std::to_string(id) + " (");
		// Must be fatal: with npos as its start, substr below would throw std::out_of_range
		// instead of showing the output.
		ASSERT_NE(line_start, std::string::npos) << run.output;
		// Takes just this ID's line, up to the newline. Searching the whole output for the feature
		// keys could succeed on text elsewhere in the report.
		const auto line = run.output.substr(line_start, run.output.find('\n', line_start) - line_start);
		for (const auto& feature : features) {
			EXPECT_NE(line.find(feature), std::string::npos) << line;
		}
		// The same output also has to quote the plugin's own report for this ID, line breaks
		// included.
		EXPECT_NE(run.output.find("Failed to find offset for Address Library ID!\nInvalid ID: " + std::to_string(id) +
					  "\nGame Version: 1.15.216.0\n"),
			std::string::npos)
			<< run.output;
	}
}

// A well-formed file with no entries is not refused: it exits with 1, like other missing IDs, but
// is reported as a library that was never loaded instead of ID by ID.
TEST_F(AddrlibCheck, AnEmptyTableMissesEverything)
{
	const auto run = check({ write(sfse_name, vh::test::write_v2({})) });
	EXPECT_EQ(run.status, 1) << run.output;
	EXPECT_NE(run.output.find("No Address Library has been loaded!"), std::string::npos) << run.output;
	EXPECT_NE(run.output.find("Missing: " + std::to_string(plugin_ids().size())), std::string::npos) << run.output;
	// One report, the plugin's, and the advice that fits it.
	EXPECT_NE(run.output.find("The plugin would stop with:\nNo Address Library has been loaded!\n"), std::string::npos)
		<< run.output;
	EXPECT_EQ(run.output.find("Failed to find offset"), std::string::npos) << run.output;
	// Switching features off in the INI file would not help when nothing is loaded, so that advice
	// must not appear.
	EXPECT_EQ(run.output.find("Varnhollow_Custom.ini"), std::string::npos) << run.output;
	EXPECT_NE(run.output.find("Download and install the Address Library again"), std::string::npos) << run.output;

	// The direct table takes another path through the formats, so the empty case is repeated for
	// it and must end in the same report.
	const auto direct = check({ write(sfse_name, vh::test::write_v5_elements(std::vector<std::uint32_t>{})) });
	EXPECT_EQ(direct.status, 1) << direct.output;
	EXPECT_NE(direct.output.find("The plugin would stop with:\nNo Address Library has been loaded!\n"), std::string::npos)
		<< direct.output;
	EXPECT_EQ(direct.output.find("Failed to find offset"), std::string::npos) << direct.output;
}

// A refused file gets a second line that says why, in terms of the file, and the advice
// for that report.
TEST_F(AddrlibCheck, RefusalsNameTheirReason)
{
	const auto good = vh::test::write_v2(entries_without());
	// Three elements of 4 bytes. Raising the count to 4 gives "promises 4, holds 3"; cutting one
	// byte leaves two whole elements and 3 stray bytes, so the count stays 3 and the file "holds
	// 2".
	const auto direct = vh::test::write_v5_elements(std::vector<std::uint32_t>{ 0x10, 0x20, 0x30 });
	struct Case
	{
		const char* name;
		std::vector<std::uint8_t> bytes;
		// Looked up as a substring, so a reason may stop before a part that depends on the file,
		// as "the file has only " does.
		std::string reason;
		std::string advice;
	};
	// Each case damages a good file in one place. Dropping the last byte of the packed file spoils
	// only its final entry, so it holds one fewer than promised. The type byte is changed at index
	// 3 and reported as entry 4, because the messages count from 1. The count 0x7FFFFFFF is
	// 2147483647 and must be refused by comparison with the file's size.
	const std::vector<Case> cases{
		{ "direct table cut short by one element", vh::test::with_v5_count(direct, 4),
			"Reason:  the header promises 4 entries, the file holds 3\n", "Download and install the Address Library again" },
		{ "direct table cut short by a byte", vh::test::truncated(direct, direct.size() - 1),
			"Reason:  the header promises 3 entries, the file holds 2\n", "interrupted download" },
		{ "packed count of int32 max", vh::test::with_packed_count(good, 0x7FFFFFFF),
			"Reason:  the header promises 2147483647 entries, the file has only ", "Download and install" },
		{ "packed entries cut short", vh::test::truncated(good, good.size() - 1),
			"Reason:  the header promises " + std::to_string(entries_without().size()) + " entries, the file holds " +
				std::to_string(entries_without().size() - 1) + "\n",
			"Download and install" },
		{ "not an Address Library", vh::test::with_format(good, 0x464C457F),
			"Reason:  not an Address Library file", "Install the Address Library for SFSE Plugins" },
		{ "bad type byte", vh::test::with_type_byte(good, 3, 0x0C),
			"Reason:  entry 4 has the type byte 0x0C", "Download and install" },
		{ "empty", {}, "Reason:  the file is shorter than its 4-byte format field\n", "Download and install" },
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		const auto run = check({ write(sfse_name, c.bytes) });
		EXPECT_EQ(run.status, 2) << run.output;
		EXPECT_NE(run.output.find(c.reason), std::string::npos) << run.output;
		EXPECT_NE(run.output.find(c.advice), std::string::npos) << run.output;
		// Switching features off is advice for missing IDs; a file that is refused as a whole must
		// not get it.
		EXPECT_EQ(run.output.find("Switch them off"), std::string::npos) << run.output;
	}
}

// The game version given is the one every message names; the loader's name is taken in
// any case.
TEST_F(AddrlibCheck, GameVersionAndLoaderReachEveryMessage)
{
	const auto mismatch = check({ "--game-version", "1.15.215.0", write(sfse_name, vh::test::write_v2(entries_without())) });
	EXPECT_EQ(mismatch.status, 2) << mismatch.output;
	EXPECT_NE(mismatch.output.find("Expected Version: 1.15.215.0\nActual Version: 1.15.216.0\n"), std::string::npos)
		<< mismatch.output;
	EXPECT_NE(mismatch.output.find("The file is for game version 1.15.216.0, the game is version 1.15.215.0: install "
								   "versionlib-1-15-215-0.bin.\n"),
		std::string::npos)
		<< mismatch.output;

	const auto old_file = write("versionlib-1-14-70-0.bin", vh::test::write_v2(entries_without(Game::Grab::stealCheckCall.function), { 1, 14, 70, 0 }));
	const auto missing = check({ "--game-version", "1.14.70.0", old_file });
	EXPECT_EQ(missing.status, 1) << missing.output;
	EXPECT_NE(missing.output.find("Game Version: 1.14.70.0\n"), std::string::npos) << missing.output;
	EXPECT_NE(missing.output.find("for game version 1.14.70.0."), std::string::npos) << missing.output;
	EXPECT_EQ(missing.output.find("1.15.216"), std::string::npos) << missing.output;

	// Under another name the host does not load the plugin at all.
	const auto misnamed = check({ "--game-version", "1.14.70.0", write(sfse_name, vh::test::write_v2(entries_without(), { 1, 14, 70, 0 })) });
	EXPECT_EQ(misnamed.status, 2) << misnamed.output;
	EXPECT_NE(misnamed.output.find("Note:    the host looks for versionlib-1-14-70-0.bin in the game's Data/SFSE/Plugins "
								   "folder; under any other name it does not load Varnhollow, and the game runs without it\n"),
		std::string::npos)
		<< misnamed.output;
	EXPECT_EQ(last_line(misnamed.output), "Verdict: " + host_refuses("versionlib-1-14-70-0.bin"))
		<< misnamed.output;

	const auto bytes = vh::test::write_v0(entries_without());
	for (const char* loader : { "F4SE", "f4se", "F4se" }) {
		SCOPED_TRACE(loader);
		const auto run = check({ "--loader", loader, write(f4se_name, bytes) });
		EXPECT_EQ(run.status, 0) << run.output;
		EXPECT_NE(run.output.find("Format:  0 (sorted table)"), std::string::npos) << run.output;
	}
	const auto skse = check({ "--loader", "skse", write("anything.bin", vh::test::write_v2(entries_without())) });
	EXPECT_NE(skse.output.find("the plugin looks for versionlib-1-15-216-0.bin, then version-1-15-216-0.bin"),
		std::string::npos)
		<< skse.output;
	EXPECT_NE(skse.output.find("Loader: SKSE\n"), std::string::npos) << skse.output;
}

// Refused files get the words of the plugin's fatal report.
TEST_F(AddrlibCheck, RefusedFilesGetThePluginsWords)
{
	const auto good = vh::test::write_v2(entries_without());
	const auto entries_start = vh::test::packed_entries_start(good);

	struct Case
	{
		const char* name;
		std::vector<std::uint8_t> bytes;
		std::string message;   // "{path}" stands for the file's path
	};
	const std::vector<Case> cases{
		{ "truncated inside the entries", vh::test::truncated(good, entries_start + 7),
			"Failed to open Address Library file!\nPath: {path}" },
		{ "truncated inside the header", vh::test::truncated(good, 10),
			"Failed to open Address Library file!\nPath: {path}" },
		{ "empty", {}, "Failed to open Address Library file!\nPath: {path}" },
		{ "format 3", vh::test::with_format(good, 3), "Unsupported Address Library format: 3" },
		{ "format 0 in the field", vh::test::with_format(good, 0), "Unsupported Address Library format: 0" },
		{ "bad type byte", vh::test::with_type_byte(good, 3, 0x0C), "Unhandled type while loading Address Library!" },
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		const auto path = write(sfse_name, c.bytes);
		auto message = c.message;
		if (const auto at = message.find("{path}"); at != std::string::npos) {
			message.replace(at, 6, path);
		}
		const auto run = check({ path });
		EXPECT_EQ(run.status, 2) << run.output;
		EXPECT_NE(run.output.find(message + "\n"), std::string::npos) << run.output;
		EXPECT_EQ(run.output.find("Missing:"), std::string::npos) << run.output;
	}

	// A file for another version than its name says, checked against a game of that name's
	// version, is the plugin's to refuse: the host finds it by its name.
	const auto game = write("Starfield.exe", vh::test::write_executable({}));
	for (const auto& [name, bytes, actual] : { std::tuple{ "packed", vh::test::write_v2(entries_without(), { 1, 15, 215, 0 }), "1.15.215.0" },
			 std::tuple{ "direct", vh::test::write_v5(entries_without(), { 1, 14, 70, 0 }), "1.14.70.0" } }) {
		SCOPED_TRACE(name);
		const auto run = check({ "--game", game, write(sfse_name, bytes) });
		EXPECT_EQ(run.status, 2) << run.output;
		EXPECT_NE(run.output.find(std::string("Address Library version mismatch!\nExpected Version: 1.15.216.0\nActual "
											  "Version: ") + actual + "\n"),
			std::string::npos)
			<< run.output;
		EXPECT_EQ(last_line(run.output), std::string("Verdict: the game would stop as Varnhollow loads: the Address Library "
													 "file is for game version ") + actual + ", the game is 1.15.216.0")
			<< run.output;
	}

	// No file, or a folder in its place: the host finds nothing to load Varnhollow with.
	fs::create_directories(_dir / "folder" / sfse_name);
	for (const auto& [path, cause] : { std::pair{ (_dir / "absent" / sfse_name).string(), "there is no file at this path" },
			 std::pair{ (_dir / "folder" / sfse_name).string(), "a folder, not a file" } }) {
		SCOPED_TRACE(path);
		const auto run = check({ "--game", game, path });
		EXPECT_EQ(run.status, 2) << run.output;
		EXPECT_NE(run.output.find(std::string("The file cannot be used: ") + cause + ".\n"), std::string::npos) << run.output;
		EXPECT_EQ(last_line(run.output), "Verdict: " + host_refuses(sfse_name))
			<< run.output;
	}
}

// Format 0 has no format field: only the F4SE loader's "version-" prefix (or --format0)
// says a file is one. Any other way, its entry count is read as the format.
TEST_F(AddrlibCheck, FormatZeroIsChosenByNameAndLoader)
{
	const auto entries = entries_without();
	const auto bytes = vh::test::write_v0(entries);
	// The entry count comes first in a format 0 file. It is at least 64 here, so it cannot be
	// mistaken for one of the supported formats 1, 2 or 5.
	const std::string as_format_field = "Unsupported Address Library format: " + std::to_string(entries.size());

	// The name is right but the loader is the default one, so the prefix alone is not enough.
	const auto sfse = check({ write(f4se_name, bytes) });
	EXPECT_EQ(sfse.status, 2) << sfse.output;
	EXPECT_NE(sfse.output.find(as_format_field), std::string::npos) << sfse.output;

	// The reverse: the right loader with the "versionlib-" prefix, which also leads to the format
	// field being read.
	const auto wrong_prefix = check({ "--loader", "F4SE", write(sfse_name, bytes) });
	EXPECT_EQ(wrong_prefix.status, 2) << wrong_prefix.output;
	EXPECT_NE(wrong_prefix.output.find(as_format_field), std::string::npos) << wrong_prefix.output;

	// The option overrides the name for reading the file, but the note still tells that the plugin
	// would not find it under this name.
	const auto forced = check({ "--format0", write("anything.bin", bytes) });
	EXPECT_EQ(forced.status, 0) << forced.output;
	EXPECT_NE(forced.output.find("Format:  0 (sorted table)"), std::string::npos) << forced.output;
	EXPECT_NE(forced.output.find("Note:    the plugin looks for versionlib-1-15-216-0.bin"), std::string::npos)
		<< forced.output;

	const auto by_name = check({ "--loader", "F4SE", write(f4se_name, bytes) });
	EXPECT_EQ(by_name.status, 0) << by_name.output;
}

TEST_F(AddrlibCheck, BadCommandLinesShowTheUsage)
{
	// In order: no file, an unknown loader, a malformed version, an unknown option and two files.
	// None of these files exists, so the arguments have to be rejected before a file is opened.
	for (const auto& args : std::vector<std::vector<std::string>>{
			 {}, { "--loader", "XSE", "file.bin" }, { "--game-version", "x", "file.bin" }, { "--bogus", "f" },
			 { "a.bin", "b.bin" } }) {
		const auto run = check(args);
		EXPECT_EQ(run.status, 64) << run.output;
		EXPECT_NE(run.output.find("Usage: addrlib-check"), std::string::npos) << run.output;
	}
	const auto help = check({ "--help" });
	// Asking for help is not an error, so it exits with 0 where a bad command line exits with 64.
	EXPECT_EQ(help.status, 0);
	EXPECT_NE(help.output.find("--format0"), std::string::npos);
}

TEST_F(AddrlibCheck, AnotherGameVersionCanBeChecked)
{
	const auto path = write("versionlib-1-14-70-0.bin", vh::test::write_v2(entries_without(), { 1, 14, 70, 0 }));
	const auto run = check({ "--game-version", "1.14.70.0", path });
	EXPECT_EQ(run.status, 0) << run.output;
	EXPECT_NE(run.output.find("Version: 1.14.70.0"), std::string::npos) << run.output;
	EXPECT_EQ(run.output.find("Note:"), std::string::npos) << run.output;
}


// Every run ends with one verdict line.
TEST_F(AddrlibCheck, EveryRunEndsWithAVerdict)
{
	struct Case
	{
		const char* name;
		std::vector<std::uint8_t> bytes;
		std::string verdict;
	};
	const std::vector<Case> cases{
		{ "complete", vh::test::write_v2(entries_without()),
			unknown_game("1.15.216.0",
				"all features install, as far as the Address Library tells (--game checks the game's code as well)") },
		{ "one missing", vh::test::write_v2(entries_without(Game::Grab::stealCheckCall.function)),
			unknown_game("1.15.216.0", "the game would stop: ID " + std::to_string(Game::Grab::stealCheckCall.function) +
										   " is missing, with bGrabWithoutStealing on") },
		// Named for another version than it holds: the host would look for another name.
		{ "another version", vh::test::write_v2(entries_without(), { 1, 15, 222, 0 }),
			unknown_game("1.15.222.0", host_refuses("versionlib-1-15-222-0.bin")) },
		{ "cut short", vh::test::truncated(vh::test::write_v2(entries_without()), 10),
			unknown_game("1.15.216.0", "the game would stop as Varnhollow loads: Failed to open Address Library file!", false) },
		{ "format field 3", vh::test::with_format(vh::test::write_v2(entries_without()), 3),
			unknown_game("1.15.216.0", "the game would stop as Varnhollow loads: Unsupported Address Library format: 3", false) },
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		const auto run = check({ write(sfse_name, c.bytes) });
		EXPECT_EQ(last_line(run.output), c.verdict) << run.output;
	}
}

// Without the game's version, a file is judged for a game of its own version, and the
// verdict says the game's version is unknown: it never advises a file for a version the
// game may not be.
TEST_F(AddrlibCheck, AFileForAnotherVersionGetsOnePlainLine)
{
	const auto run = check({ write("versionlib-1-15-222-0.bin", vh::test::write_v2(entries_without(), { 1, 15, 222, 0 })) });
	EXPECT_EQ(run.status, 0) << run.output;
	EXPECT_EQ(last_line(run.output),
		unknown_game("1.15.222.0",
			"all features install, as far as the Address Library tells (--game checks the game's code as well)"))
		<< run.output;
	EXPECT_EQ(run.output.find("Install the Address Library file for game version"), std::string::npos) << run.output;
	EXPECT_EQ(run.output.find("1.15.216.0"), std::string::npos) << run.output;

	// With the game, its version resource decides. On update day the game is newer than
	// the file: the host does not load Varnhollow, and the game runs without it.
	const auto game = write("Starfield.exe", vh::test::write_executable({ .product_version = "1.15.222.0" }));
	const auto old_file = write(sfse_name, vh::test::write_v2(entries_without()));
	const auto with_game = check({ "--game", game, old_file });
	EXPECT_EQ(with_game.status, 2) << with_game.output;
	EXPECT_NE(with_game.output.find("Game:    " + game + " (version 1.15.222.0, from its version resource)\n"),
		std::string::npos)
		<< with_game.output;
	EXPECT_NE(with_game.output.find("The file is for game version 1.15.216.0, the game is version 1.15.222.0: install "
									"versionlib-1-15-222-0.bin.\n"),
		std::string::npos)
		<< with_game.output;
	EXPECT_EQ(last_line(with_game.output), "Verdict: " + host_refuses("versionlib-1-15-222-0.bin"))
		<< with_game.output;

	// The old file under the new name: the host loads Varnhollow, and the plugin stops.
	const auto renamed = write("versionlib-1-15-222-0.bin", vh::test::write_v2(entries_without()));
	const auto stops = check({ "--game", game, renamed });
	EXPECT_EQ(stops.status, 2) << stops.output;
	EXPECT_EQ(last_line(stops.output), "Verdict: the game would stop as Varnhollow loads: the Address Library file is "
									   "for game version 1.15.216.0, the game is 1.15.222.0")
		<< stops.output;

	// A --game-version that the executable contradicts is a bad command line.
	const auto contradicted = check({ "--game", game, "--game-version", "1.15.216.0", old_file });
	EXPECT_EQ(contradicted.status, 64) << contradicted.output;
	EXPECT_NE(contradicted.output.find("--game-version 1.15.216.0 is not the version of " + game +
										   ": its version resource says 1.15.222.0"),
		std::string::npos)
		<< contradicted.output;

	// The right file for that game is checked against the game.
	const auto new_file = write("versionlib-1-15-222-0.bin", vh::test::write_v2(entries_without(), { 1, 15, 222, 0 }));
	const auto right = check({ "--game", game, new_file });
	EXPECT_EQ(right.output.find("mismatch"), std::string::npos) << right.output;
	EXPECT_NE(right.output.find("  bGrabWithoutStealing: "), std::string::npos) << right.output;
	EXPECT_TRUE(last_line(right.output).starts_with("Verdict: ")) << right.output;
	EXPECT_EQ(last_line(right.output).find("unknown"), std::string::npos) << right.output;
}

// Without FILE, the check finds the file the game needs: in the game's Data/SFSE/Plugins,
// then in the folder it runs from; and it says which file it read.
TEST_F(AddrlibCheck, WithoutAFileTheOneTheGameNeedsIsFound)
{
	const auto game = write("Starfield.exe", vh::test::write_executable({}));
	const auto plugins = _dir / "Data" / "SFSE" / "Plugins";

	// Nowhere: the host would not load Varnhollow.
	const auto none = check({ "--game", game });
	EXPECT_EQ(none.status, 2) << none.output;
	EXPECT_NE(none.output.find("File:    none: no versionlib-1-15-216-0.bin in " + plugins.string() + ", nor in "),
		std::string::npos)
		<< none.output;
	EXPECT_EQ(last_line(none.output), "Verdict: " + host_refuses(sfse_name))
		<< none.output;

	// Beside the plugin, where the host looks.
	fs::create_directories(plugins);
	const auto bytes = vh::test::write_v2(entries_without());
	{
		std::ofstream out(plugins / sfse_name, std::ios::binary);
		out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
	}
	const auto found = check({ "--game", game });
	EXPECT_NE(found.output.find("File:    " + (plugins / sfse_name).string() + " (found in " + plugins.string() + ")\n"),
		std::string::npos)
		<< found.output;
	EXPECT_NE(found.output.find("OK:      all "), std::string::npos) << found.output;
	EXPECT_TRUE(last_line(found.output).starts_with("Verdict: ")) << found.output;

	// Run from the game's folder with nothing given: the game there, and its file.
	const auto here = check_in(_dir, {});
	EXPECT_NE(here.output.find("Game:    Starfield.exe (version 1.15.216.0, from its version resource)\n"),
		std::string::npos)
		<< here.output;
	EXPECT_NE(here.output.find("(found in "), std::string::npos) << here.output;
}

// The help shows a player's options first; those for other games and formats are kept
// for developers, apart and marked.
TEST_F(AddrlibCheck, HelpShowsThePlayersOptionsFirst)
{
	const auto help = check({ "--help" });
	EXPECT_EQ(help.status, 0) << help.output;
	EXPECT_NE(help.output.find("Usage: addrlib-check [OPTIONS] FILE\n       addrlib-check --game Starfield.exe [OPTIONS]\n"),
		std::string::npos)
		<< help.output;
	const auto developer = help.output.find("Developer options (other games, file formats and versions; players need none)");
	ASSERT_NE(developer, std::string::npos) << help.output;
	for (const char* player : { "--game ", "--verbose" }) {
		EXPECT_LT(help.output.find(player), developer) << player;
	}
	for (const char* kept : { "--loader", "--f4se", "--format0", "--game-version" }) {
		EXPECT_GT(help.output.find(kept), developer) << kept;
	}
}

TEST_F(AddrlibCheck, GameVersionTakesExactlyFourParts)
{
	const auto file = write(sfse_name, vh::test::write_v2(entries_without()));
	// Too few and too many parts, a letter, one more than the 65535 limit, an empty part, a
	// trailing dot, a leading space, a sign and nothing at all. The space and the empty text
	// depend on quoted() to arrive as written.
	for (const char* text : { "1.15", "1.15.216", "1.15.216.0.1", "1.15.x.0", "1.15.216.65536", "1..216.0", "1.15.216.0.",
			 " 1.15.216.0", "-1.15.216.0", "" }) {
		SCOPED_TRACE(text);
		const auto run = check({ "--game-version", text, file });
		EXPECT_EQ(run.status, 64) << run.output;
		EXPECT_NE(run.output.find(std::string("--game-version ") + text +
								  " is not a game version: give four numbers of 0 to 65535 joined by dots, like 1.15.216.0"),
			std::string::npos)
			<< run.output;
	}
	// The same file passes with a well-formed version, so the refusals above come from the option
	// alone.
	const auto run = check({ "--game-version", "1.15.216.0", file });
	EXPECT_EQ(run.status, 0) << run.output;
}

// A game file that is not what it seems is refused from its headers, with the file and
// the cause named, exit status 2 and a verdict; never checked as a changed game.
TEST_F(AddrlibCheck, GameFilesThatAreNotWhatTheySeemAreRefused)
{
	const vh::test::ExecutableShape shape;
	const auto good = vh::test::write_executable(shape);
	const auto cut = [&](std::size_t size) { return std::vector<std::uint8_t>(good.begin(), good.begin() + size); };
	auto not_amd64 = good;
	not_amd64[64 + 4] = 0x4C;
	not_amd64[64 + 5] = 0x01;
	struct Case
	{
		const char* name;
		std::vector<std::uint8_t> bytes;
		std::string cause;
	};
	// Damaged headers: a section count no executable has, and a section whose name is no
	// text (the file then cut short inside it). Neither is printed as raw bytes.
	std::uint32_t nt = 0;
	std::memcpy(&nt, good.data() + 0x3C, sizeof(nt));
	auto many_sections = good;
	many_sections[nt + 6] = 0xFF;
	many_sections[nt + 7] = 0xFF;
	const auto text_at = vh::test::section_file_offset(shape, ".text");
	auto garbled = cut(text_at + 16);
	std::uint16_t optional_size = 0;
	std::memcpy(&optional_size, good.data() + nt + 20, sizeof(optional_size));
	const std::size_t table = nt + 24 + optional_size;
	for (std::size_t i = 0; i < 8; ++i) {
		garbled[table + i] = static_cast<std::uint8_t>(0x01 + i * 0x1F);
	}
	const std::vector<Case> cases{
		{ "65535 sections", many_sections, "its headers are damaged: 65535 sections, more than the 96 that Windows loads" },
		{ "a section name of no text", garbled,
			"the file is cut short: section number 1 (its name is not text: the headers are damaged) needs bytes up to" },
		{ "no version resource", vh::test::write_executable({ .product_version = std::nullopt }),
			"it has no version resource" },
		{ "no game version in it", vh::test::write_executable({ .product_version = "Starfield" }),
			"its ProductVersion \"Starfield\" is not a game version" },
		{ "cut short after the section table", cut(vh::test::headers_end(shape)),
			"the file is cut short: section .text needs bytes up to" },
		{ "cut short inside .text", cut(vh::test::section_file_offset(shape, ".text") + 16),
			"the file is cut short: section .text needs bytes up to" },
		{ "cut short inside the section table", cut(vh::test::headers_end(shape) - 20),
			"the file is cut short: the section table needs bytes up to" },
		{ "cut short in the DOS header", cut(40), "the file is cut short: the DOS header needs 64 bytes" },
		{ "empty", {}, "it is not a 64-bit Windows executable (it holds 0 bytes)" },
		{ "not an executable", std::vector<std::uint8_t>(4096, 0x41),
			"it is not a 64-bit Windows executable (it does not start with MZ)" },
		{ "32-bit", not_amd64, "it is not a 64-bit Windows executable (it is for machine 014C, not x86-64)" },
	};
	const auto file = write(sfse_name, vh::test::write_v2(entries_without()));
	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		const auto game = write("Starfield.exe", c.bytes);
		const auto run = check({ "--game", game, file });
		EXPECT_EQ(run.status, 2) << run.output;
		EXPECT_NE(run.output.find("The game file " + game + " cannot be checked: " + c.cause), std::string::npos)
			<< run.output;
		EXPECT_EQ(run.output.find("found bytes"), std::string::npos) << run.output;
		EXPECT_EQ(last_line(run.output), "Verdict: not checked: the game file Starfield.exe is refused") << run.output;
	}

	const auto folder = _dir / "Starfield.exe.folder";
	fs::create_directories(folder);
	const auto run = check({ "--game", folder.string(), file });
	EXPECT_EQ(run.status, 2) << run.output;
	EXPECT_NE(run.output.find("cannot be checked: a folder, not a file."), std::string::npos) << run.output;
	const auto absent = check({ "--game", (_dir / "absent.exe").string(), file });
	EXPECT_EQ(absent.status, 2) << absent.output;
	EXPECT_NE(absent.output.find("cannot be checked: there is no file at this path."), std::string::npos) << absent.output;
}

// A huge file is judged from its first bytes: refused at once, never read whole.
TEST_F(AddrlibCheck, AHugeFileIsJudgedFromItsHeaders)
{
	const auto file = write(sfse_name, vh::test::write_v2(entries_without()));
	// Once with a start that is rejected at once, once with valid headers, where the tool has to
	// look further and find that the version resource is absent.
	for (const bool executable_start : { false, true }) {
		SCOPED_TRACE(executable_start);
		const auto huge = _dir / "huge.exe";
		{
			// The inner block closes the stream, which writes out its buffer, before the file is
			// resized.
			std::ofstream out(huge, std::ios::binary);
			if (executable_start) {
				const auto bytes = vh::test::write_executable({ .product_version = std::nullopt });
				out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
			} else {
				out << "not an executable";
			}
		}
		// 3 GB, sparse: nothing of it is on the disk, and reading it whole would take long.
		fs::resize_file(huge, std::uint64_t{ 3 } << 30);
		const auto start = std::chrono::steady_clock::now();
		const auto run = check({ "--game", huge.string(), file });
		const auto took = std::chrono::steady_clock::now() - start;
		EXPECT_EQ(run.status, 2) << run.output;
		// Far more than reading headers takes, to leave room for a slow machine.
		EXPECT_LT(took, std::chrono::seconds(5)) << run.output;
		EXPECT_NE(run.output.find(executable_start ? "it has no version resource" : "not a 64-bit Windows executable"),
			std::string::npos)
			<< run.output;
		fs::remove(huge);
	}

	// An Address Library file's header says how much of it can be needed.
	auto padded = vh::test::write_v2(entries_without());
	const auto al = write("versionlib-1-15-216-0.bin", padded);
	// The bytes added after the last entry must be ignored: the file still passes, and within the
	// time limit.
	fs::resize_file(al, std::uint64_t{ 3 } << 30);
	const auto start = std::chrono::steady_clock::now();
	const auto run = check({ al });
	EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << run.output;
	EXPECT_EQ(run.status, 0) << run.output;
	// An unknown format gives no entry count to go by, so the tool has to refuse the file on these
	// first four bytes.
	const auto unknown = write("other.bin", std::vector<std::uint8_t>{ 0x7F, 'E', 'L', 'F' });
	fs::resize_file(unknown, std::uint64_t{ 3 } << 30);
	const auto refused = check({ unknown });
	EXPECT_EQ(refused.status, 2) << refused.output;
	EXPECT_NE(refused.output.find("Unsupported Address Library format"), std::string::npos) << refused.output;
}

// A header that promises more entries than its file can hold is a damaged file, found
// out without reading more than the file holds or keeping more than one buffer of it.
TEST_F(AddrlibCheck, ACountTheFileCannotHoldIsADamagedFile)
{
	// 2^24 + 1 entries promised (more than any game has IDs) in 16 MiB and a bit of zero
	// bytes, each a full 17-byte entry.
	const auto header = vh::test::write_packed({ .address_count = 0x1000001 }, {});
	const auto path = write(sfse_name, header);
	fs::resize_file(path, header.size() + 0x1000001);
	const auto run = check({ path });
	EXPECT_EQ(run.status, 2) << run.output;
	EXPECT_NE(run.output.find("Failed to open Address Library file!\nPath: " + path + "\n"), std::string::npos) << run.output;
	EXPECT_NE(run.output.find("Reason:  the header promises 16777217 entries, the file holds " + std::to_string(0x1000001 / 17) + "\n"),
		std::string::npos)
		<< run.output;
	EXPECT_NE(run.output.find("Download and install the Address Library again"), std::string::npos) << run.output;
	EXPECT_EQ(last_line(run.output), unknown_game("1.15.216.0", "the game would stop as Varnhollow loads: Failed to open "
																"Address Library file!"))
		<< run.output;
}

// A file that names every form class as skipped says so in three words, not 117 names.
TEST_F(AddrlibCheck, EveryFormClassSkippedIsSaidAsAll)
{
	const auto game = write("Starfield.exe", vh::test::write_executable({}));
	const auto run = check({ "--game", game, write(sfse_name, vh::test::write_v2(entries_without())) });
	EXPECT_NE(run.output.find("    bCacheEditorIDs skips all 117 form classes\n"), std::string::npos) << run.output;
	EXPECT_EQ(run.output.find("form class 4"), std::string::npos) << run.output;
}
