#pragma once
// A file's last write time, and a way to date a file back so that any later write to it
// shows: the settings tests tell a file the plugin left alone from one it rewrote.

#include <cstdint>
#include <filesystem>

#include <gtest/gtest.h>
#include <windows.h>

namespace settings_test
{
	inline std::uint64_t write_time(const std::filesystem::path& path)
	{
		WIN32_FILE_ATTRIBUTE_DATA data{};
		if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
			return 0;
		}
		return (std::uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
	}

	// Dates the file back to 2001, so that any write to it shows.
	inline void make_old(const std::filesystem::path& path)
	{
		const HANDLE file = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
			OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
		ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
		SYSTEMTIME when{ 2001, 6, 0, 15, 12, 0, 0, 0 };
		FILETIME time{};
		::SystemTimeToFileTime(&when, &time);
		EXPECT_TRUE(::SetFileTime(file, &time, &time, &time));
		::CloseHandle(file);
	}
}
