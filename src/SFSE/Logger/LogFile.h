#pragma once
// The log file's sink. A start normally empties the file and writes it; when that file
// cannot be opened (read-only, or left by an earlier run as administrator), it would go
// on showing the last session's lines, fatal error and all, as if they were this one's.
// The log then goes to a second file beside it, "<name>_2.log", and the console says
// so. Once the file opens again, a second file left by an earlier start goes.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <spdlog/sinks/basic_file_sink.h>

namespace SFSE::log
{
	struct LogFile
	{
		std::shared_ptr<spdlog::sinks::basic_file_sink_mt> sink;
		std::optional<std::string> moved;   // why the log went to the second file
	};

	// Throws spdlog's error when neither file can be opened.
	LogFile open_log_file(const std::filesystem::path& path);
}
