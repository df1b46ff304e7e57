// A player's machine where the log cannot be written: no Documents folder at all, or a
// file standing where the log folder should be. The plugin must still load and install.

#include <algorithm>

#include <gtest/gtest.h>

#include "Host.h"
#include "Log.h"
#include "Scenario.h"

using namespace vh::test;

namespace
{
	// Moves a file or folder aside for the life of the object and puts it back after.
	class MovedAside
	{
	public:
		explicit MovedAside(std::filesystem::path path) : _path(std::move(path)), _aside(_path.wstring() + L".vh-aside")
		{
			std::error_code ec;
			std::filesystem::remove_all(_aside, ec);
			_moved = ::MoveFileExW(_path.c_str(), _aside.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
		}
		~MovedAside()
		{
			if (_moved) {
				std::error_code ec;
				std::filesystem::remove_all(_path, ec);
				::MoveFileExW(_aside.c_str(), _path.c_str(), MOVEFILE_REPLACE_EXISTING);
			}
		}
		bool moved() const { return _moved; }

	private:
		std::filesystem::path _path;
		std::filesystem::path _aside;
		bool _moved = false;
	};

	// Points the user's Documents folder at a place that does not exist, for the life of
	// the object: Windows then cannot name the folder at all.
	class NoDocumentsFolder
	{
	public:
		NoDocumentsFolder()
		{
			::RegOpenKeyExW(HKEY_CURRENT_USER, LR"(Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders)", 0,
				KEY_QUERY_VALUE | KEY_SET_VALUE, &_key);
			DWORD size = sizeof(_old);
			_had = ::RegQueryValueExW(_key, L"Personal", nullptr, &_type, reinterpret_cast<BYTE*>(_old), &size) == ERROR_SUCCESS;
			_size = size;
			const wchar_t missing[] = LR"(C:\vh-no-documents-folder)";
			::RegSetValueExW(_key, L"Personal", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(missing), sizeof(missing));
		}
		~NoDocumentsFolder()
		{
			if (_had) {
				::RegSetValueExW(_key, L"Personal", 0, _type, reinterpret_cast<const BYTE*>(_old), _size);
			} else {
				::RegDeleteValueW(_key, L"Personal");
			}
			::RegCloseKey(_key);
		}

	private:
		HKEY _key = nullptr;
		wchar_t _old[1024]{};
		DWORD _type = REG_EXPAND_SZ;
		DWORD _size = 0;
		bool _had = false;
	};

	bool contains(const std::string& text, const std::string& part)
	{
		return text.find(part) != std::string::npos;
	}
}

VH_SCENARIO(start_without_log)
{
	StandInHost host;
	const bool loaded = host.load();
	host.post_load();
	std::printf("loaded=%d listeners=%zu\n", loaded ? 1 : 0, host.listener_senders.size());
}

TEST(LogFaults, NoDocumentsFolder)
{
	remove_log();
	ChildResult child;
	{
		NoDocumentsFolder missing;
		ASSERT_TRUE(log_folder().empty());
		child = run_scenario("start_without_log");
	}
	ASSERT_FALSE(log_folder().empty());
	EXPECT_EQ(child.exit_code, 0u) << child.output;
	EXPECT_TRUE(contains(child.output, "loaded=1 listeners=1")) << child.output;
	// The lines go to the console logger instead; no file and no start-up line.
	EXPECT_TRUE(contains(child.output, "failed to get known folder path")) << child.output;
	EXPECT_TRUE(contains(child.output, "[FIXES]")) << child.output;
	EXPECT_TRUE(contains(child.output, "[TWEAKS]")) << child.output;
	EXPECT_FALSE(contains(child.output, "Varnhollow v2.0.0.0")) << child.output;
	EXPECT_FALSE(std::filesystem::exists(log_path()));
}

TEST(LogFaults, AFileWhereTheLogFolderShouldBe)
{
	const auto folder = log_folder();
	std::filesystem::create_directories(folder);
	ChildResult child;
	{
		MovedAside aside(folder);
		ASSERT_TRUE(aside.moved());
		write_file(folder, "not a folder");
		child = run_scenario("start_without_log");
		EXPECT_EQ(read_file(folder), "not a folder");
	}
	EXPECT_EQ(child.exit_code, 0u) << child.output;
	EXPECT_TRUE(contains(child.output, "loaded=1 listeners=1")) << child.output;
	EXPECT_TRUE(contains(child.output, "failed to open log file")) << child.output;
	EXPECT_TRUE(contains(child.output, "[TWEAKS]")) << child.output;
}

TEST(LogFaults, ALogFileThatCannotBeOpenedIsLeftAndTheLogGoesBesideIt)
{
	// A log that this start may not open, ending in the last session's fatal error. On
	// Windows a file left read-only by a run as administrator does this; under Wine, whose
	// tests run as root, another program holding it open without sharing does the same.
	const std::string stale = "[12:00:00.000] [ 100 ] [C] Address Library: the old session's fatal error\r\n";
	remove_log();
	remove_log("Varnhollow_2");
	write_file(log_path(), stale);
	const HANDLE held =
		::CreateFileW(log_path().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
	ASSERT_NE(held, INVALID_HANDLE_VALUE);
	const auto child = run_scenario("start_without_log");
	::CloseHandle(held);

	EXPECT_EQ(child.exit_code, 0u) << child.output;
	EXPECT_TRUE(contains(child.output, "loaded=1 listeners=1")) << child.output;
	EXPECT_TRUE(contains(child.output, "cannot open the log file")) << child.output;
	EXPECT_TRUE(contains(child.output, "Varnhollow_2.log")) << child.output;
	EXPECT_EQ(read_file(log_path()), stale);

	const auto moved = log_messages("Varnhollow_2");
	ASSERT_GE(moved.size(), 3u);
	EXPECT_EQ(moved[0], "Varnhollow v2.0.0.0");
	EXPECT_TRUE(moved[1].starts_with("cannot open the log file ")) << moved[1];
	EXPECT_TRUE(moved[1].ends_with("; this start logs to " + log_path("Varnhollow_2").string())) << moved[1];
	EXPECT_NE(std::find(moved.begin(), moved.end(), "[TWEAKS]"), moved.end());

	// Writable again: the next start logs there, and the second file, stale now, goes.
	const auto next = run_scenario("start_without_log");
	EXPECT_EQ(next.exit_code, 0u) << next.output;
	EXPECT_FALSE(contains(next.output, "cannot open the log file")) << next.output;
	EXPECT_FALSE(std::filesystem::exists(log_path("Varnhollow_2")));
	ASSERT_FALSE(log_messages().empty());
	EXPECT_EQ(log_messages().front(), "Varnhollow v2.0.0.0");
}
