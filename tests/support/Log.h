#pragma once
// Reading the plugin's log as a user would: the file in
// Documents\My Games\Starfield\SFSE\Logs, line by line.

#include <filesystem>
#include <string>
#include <vector>

namespace vh::test
{
	// Documents\My Games\Starfield\SFSE\Logs, from SHGetKnownFolderPath.
	std::filesystem::path log_folder();
	std::filesystem::path log_path(const std::string& name = "Varnhollow");

	// Every line of the log file (no line ends); empty when there is no file.
	std::vector<std::string> log_lines(const std::string& name = "Varnhollow");

	// The message part of each line, after "[time] [thread] [L] ".
	std::vector<std::string> log_messages(const std::string& name = "Varnhollow");

	// Removes the log file so that a test sees only its own lines.
	void remove_log(const std::string& name = "Varnhollow");
}
